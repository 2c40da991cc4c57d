// Set-up shared by the settings and environment tests.
#pragma once

#include <palavo/config/settings/settings_edits.h>
#include <palavo/config/testing/data_dir.h>

#include <map>
#include <memory>
#include <string>

namespace palavo::config::test_support {

// Keeps keys in memory in place of the system's store; `fail` refuses every edit.
struct FakeEditor final : CredentialEditor {
    std::map<std::string, std::string> keys;
    bool fail { false };
    palavo::Result<void> save_key(std::string_view account, std::string_view secret) override
    {
        if (fail)
            return palavo::err("store refused");
        keys[std::string(account)] = secret;
        return {};
    }
    palavo::Result<void> delete_key(std::string_view account) override
    {
        if (fail)
            return palavo::err("store refused");
        keys.erase(std::string(account));
        return {};
    }
};

// A data directory whose credential edits go to `editor` while it lives.
struct EditedDataDir : DataDir {
    std::shared_ptr<FakeEditor> editor = std::make_shared<FakeEditor>();
    EditedDataDir() { install_credential_editor(editor); }
    ~EditedDataDir() { install_credential_editor(nullptr); }
};

} // namespace palavo::config::test_support
