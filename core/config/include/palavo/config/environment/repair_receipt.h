// Repair receipts: what the configuration loaders repaired or refused during a
// launch (a settings field reset, a retired setting removed, a file recreated,
// a value seeded from an operator pack, a .env key to review, a file that could
// not be read). Receipts are kept per settings file for the life of the process;
// the shell shows `launch_receipt` and its `summary`.
//
//   record(refusal_receipt(settings_path().string()));
//   if (auto line = launch_receipt().summary()) show(*line);
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palavo::config {

struct RepairAction {
    enum class Kind : std::uint8_t {
        FieldReset,
        RetiredEngineSettingRemoved,
        FileRecreated,
        SeededFromPack,
        UnknownEnvKey,
        PrecedenceNote,
    };

    Kind kind { Kind::FieldReset };
    // The field (dotted path), the reason (FileRecreated) or the .env key.
    std::string text;
    // FieldReset only: the old and new values as compact JSON text.
    std::string from_json;
    std::string to_json;

    static RepairAction field_reset(std::string field, std::string from_json, std::string to_json);
    static RepairAction retired_engine_setting_removed(std::string field);
    static RepairAction file_recreated(std::string reason);
    static RepairAction seeded_from_pack(std::string field);
    static RepairAction unknown_env_key(std::string key);
    static RepairAction precedence_note(std::string key);

    // Env review notes are listed, not counted as changes.
    bool counts_as_change() const;
    // Equal when kind and all fields are equal; the JSON values compare structurally.
    bool operator==(RepairAction const& other) const;
};

std::string_view variant_name(RepairAction::Kind kind);

struct ConfigUnrepairable {
    std::string path;
    std::string reason;
    bool operator==(ConfigUnrepairable const&) const = default;
};

struct RepairReceipt {
    std::vector<RepairAction> actions;
    std::vector<std::string> backups;
    std::vector<ConfigUnrepairable> unrepairable;

    // {"actions": [...], "backups": [...], "unrepairable": [...]}; each action
    // externally tagged ({"FieldReset": {"field", "from", "to"}}).
    std::string to_json_text(bool pretty = false) const;
    // One line for the shell, or none when there is nothing to say.
    std::optional<std::string> summary() const;
    bool operator==(RepairReceipt const&) const = default;
};

inline constexpr std::string_view settings_refusal_reason =
    "settings admission refused; inspect file schema, field types and filesystem access";

// Merges into the entry of the current settings path: actions and unrepairable
// entries not already held are appended in order; backups always are.
void record(RepairReceipt const& receipt);
// A copy of every entry, by settings path.
std::map<std::string, RepairReceipt> receipts();
// The current settings path's entry, or an empty receipt.
RepairReceipt launch_receipt();
RepairReceipt refusal_receipt(std::string_view path);
void record_projection_refusal(std::string_view path);
// Logs the launch receipt once per process.
void log_launch_once();

// The .env review notes for a text: unknown keys and deprecated keys, in line order.
RepairReceipt inspect_env_text(std::string_view text);
// Reads the .env file at `path` (bounded) and returns its receipt; an unreadable
// file is one unrepairable entry, a missing one an empty receipt.
RepairReceipt inspect_env_file(std::filesystem::path const& path);
// Inspects the configured .env file and records the result.
void inspect_env();

// The settings.json of an operator pack: the application's own pack, else the
// first example pack under $PALAVO_TOVASCO_SRC/examples; none when neither exists.
std::optional<std::filesystem::path> operator_pack();

} // namespace palavo::config
