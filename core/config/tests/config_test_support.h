// Set-up shared by the settings and environment tests.
#pragma once

#include <palavo/config/settings/settings_edits.h>
#include <palavo/config/testing/data_dir.h>
#include <palavo/config/testing/memory_credential_editor.h>

#include <memory>

namespace palavo::config::test_support {

// A data directory whose credential edits go to `editor` while it lives.
struct EditedDataDir : DataDir {
    std::shared_ptr<MemoryCredentialEditor> editor = std::make_shared<MemoryCredentialEditor>();
    EditedDataDir() { install_credential_editor(editor); }
    ~EditedDataDir() { install_credential_editor(nullptr); }
};

} // namespace palavo::config::test_support
