// The records of the settings surface: spoken replies, local Whisper models,
// shortcut bindings. Their wire declarations follow the frame's conventions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <palavo/config/settings/settings_types.h>
#include <palavo/models/catalog.h>

#include "config/config_records.h"
#include "frame/codec.h"

namespace palavo::bridge {

// The wire line further down lists the fields by name, so a field added here must be added there
// as well. The same goes for the other records.
struct PlSpeechResult {
    std::string outcome; // "played" or "stopped"
    // The length of the whole audio, even if playback was stopped partway; 0 if the reply was
    // stopped before synthesis finished.
    std::uint64_t duration_ms { 0 };
    bool cached { false };
    bool operator==(PlSpeechResult const&) const = default;
};

using PlWhisperModelOption = models::WhisperModelOption;

struct PlWhisperModelCatalog {
    std::vector<PlWhisperModelOption> options;
    std::string configured;
    // Empty when the configured reference does not resolve to a model.
    std::optional<std::string> resolved_path;
    // Either the word "embedded" or the path of the loaded model; empty while none is loaded.
    std::optional<std::string> loaded;
    // One of "embedded", "env_model_path" and "env_local_model", or empty when nothing overrides
    // the selection.
    std::optional<std::string> override_kind;
    bool operator==(PlWhisperModelCatalog const&) const = default;
};

using PlWhisperModelStatus = models::WhisperModelStatus;

// set_local_whisper_model sets at most one flag. Both false still means the choice was saved, but
// an override keeps it from taking effect.
struct PlWhisperModelSwitch {
    bool applied { false };
    bool pending { false };
    bool operator==(PlWhisperModelSwitch const&) const = default;
};

using PlModelDirectory = models::ModelDirectoryInfo;

// The work modes and gestures cross as the settings' own enumerations.
using PlWorkMode = config::WorkMode;
using PlShortcutBinding = config::ShortcutBinding;

// The counts match the rows of mode_texts and all_bindings in shortcut_bindings.cpp, so a new
// enumerator has to be added in both places.
PALAVO_PLAIN_ENUM(PlWorkMode, 3)
PALAVO_PLAIN_ENUM(PlShortcutBinding, 9)

struct PlModeBinding {
    PlWorkMode mode { PlWorkMode::Dictation };
    // Filled for display; validate_bindings reads only mode and binding and ignores the texts.
    std::string mode_label;
    std::string mode_description;
    PlShortcutBinding binding { PlShortcutBinding::Disabled };
    std::string binding_label;
    bool operator==(PlModeBinding const&) const = default;
};

struct PlBindingOption {
    PlShortcutBinding binding { PlShortcutBinding::Disabled };
    std::string label;
    bool operator==(PlBindingOption const&) const = default;
};

struct PlHotkeyConflict {
    std::string gesture_label;
    std::string message;
    // True for a detected conflict, false for the note about the Fn key, which is only advice.
    bool blocking { false };
    bool operator==(PlHotkeyConflict const&) const = default;
};

// --- wire declarations ---

PALAVO_WIRE_RECORD(PlSpeechResult, &S::outcome, &S::duration_ms, &S::cached)
PALAVO_WIRE_RECORD(PlWhisperModelOption, &S::id, &S::label, &S::path, &S::source, &S::usable, &S::reason, &S::active)
PALAVO_WIRE_RECORD(PlWhisperModelCatalog, &S::options, &S::configured, &S::resolved_path, &S::loaded, &S::override_kind)
PALAVO_WIRE_RECORD(PlWhisperModelStatus, &S::available, &S::embedded, &S::path, &S::models_dir, &S::model_id, &S::repo,
    &S::size_hint)
PALAVO_WIRE_RECORD(PlWhisperModelSwitch, &S::applied, &S::pending)
PALAVO_WIRE_RECORD(PlModelDirectory, &S::name, &S::bytes_on_disk, &S::status, &S::detail, &S::duplicate_tokenizer_with)
PALAVO_WIRE_RECORD(PlModeBinding, &S::mode, &S::mode_label, &S::mode_description, &S::binding, &S::binding_label)
PALAVO_WIRE_RECORD(PlBindingOption, &S::binding, &S::label)
PALAVO_WIRE_RECORD(PlHotkeyConflict, &S::gesture_label, &S::message, &S::blocking)

} // namespace palavo::bridge
