// The prompt files that steer the language-model lanes. Each of the four base
// prompts (three formatting levels and the assistive lane) has a built-in text;
// a non-blank file of the same name in the prompts directory overrides it, and
// two optional tuning files append free text when a snapshot captures them.
//
// Every write of a base prompt is atomic, keeps a backup of the file it
// replaces and leaves "started" then "completed" (or "failed") rows in the
// append-only audit log "prompt-audit.jsonl".
//
//   auto snapshot = prompt_snapshot(PromptKind::Smart);   // never fails
//   TRY(write_prompt(PromptKind::Smart, text, PromptWriteReason::SettingsSave));
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <palavo/base/error.h>
#include <palavo/base/time.h>

namespace palavo::config {

namespace fs = std::filesystem;

class AppDataResetGuard;

enum class PromptKind : std::uint8_t { Correction, Smart, Max, Assistive };

inline constexpr std::array<PromptKind, 4> all_prompt_kinds { PromptKind::Correction, PromptKind::Smart, PromptKind::Max,
    PromptKind::Assistive };

namespace prompt_kind {
// "formatting.txt", "formatting-smart.txt", "formatting-max.txt", "assistive.txt".
std::string_view filename(PromptKind kind);
// The built-in text compiled into the library.
std::string_view default_content(PromptKind kind);
} // namespace prompt_kind

enum class PromptSource : std::uint8_t { CustomFile, BuiltInFallback, ReadError };
// "CustomFile", "BuiltInFallback", "ReadError": the JSON form.
std::string_view json_name(PromptSource source);
// "custom_file", "built_in_fallback", "read_error": the sealed form.
std::string_view sealed_name(PromptSource source);

enum class PromptWriteReason : std::uint8_t { SettingsSave, RestoreDefault, AppResetPreservation, LegacyTwoPromptReset };
// "settings_save", "restore_default", "app_reset_preservation", "legacy_two_prompt_reset".
std::string_view as_str(PromptWriteReason reason);

struct PromptSnapshot {
    std::string content; // the file's text as read when the source is CustomFile, else the built-in text
    fs::path path;
    PromptSource source { PromptSource::BuiltInFallback };
    std::optional<std::string> read_error;
};

// A prompt frozen into a runtime settings snapshot.
struct RuntimeSealedPrompt {
    std::string composed_content;
    std::string composed_sha256;
    std::string base_sha256;
    std::optional<std::string> tuning_sha256;
    PromptSource source { PromptSource::BuiltInFallback };

    // "source={}|composed_sha256={}|base_sha256={}|tuning_sha256={}" ("none" without tuning).
    std::string digest_material() const;
    bool operator==(RuntimeSealedPrompt const&) const = default;
};

// One prompt as captured for a runtime snapshot.
struct CapturedPrompt {
    std::string content;
    std::optional<std::string> tuning;
    PromptSource source { PromptSource::BuiltInFallback };

    static CapturedPrompt builtin(PromptKind kind);
    // The content, then (when the trimmed tuning is not empty) two line feeds and the tuning.
    RuntimeSealedPrompt seal() const;
    bool operator==(CapturedPrompt const&) const = default;
};

struct CapturedRuntimePrompts {
    CapturedPrompt correction;
    CapturedPrompt smart;
    CapturedPrompt max;
    CapturedPrompt assistive;

    // The four built-in prompts.
    CapturedRuntimePrompts();
    // Reads the four prompts and the two tuning files of the prompts directory.
    static CapturedRuntimePrompts capture();
    static CapturedRuntimePrompts capture_from(fs::path const& prompts_directory);
    CapturedPrompt const& get(PromptKind kind) const;
    // {"correction": {"content", "source", "tuning"}, "smart", "max", "assistive"}.
    std::string to_json_text() const;
    bool operator==(CapturedRuntimePrompts const&) const = default;
};

// One row of the prompt audit log.
struct PromptAuditRow {
    SystemTime timestamp;
    std::string action; // "write_base_prompt" or "remove_base_prompt"
    PromptKind prompt { PromptKind::Correction };
    PromptWriteReason reason { PromptWriteReason::SettingsSave };
    std::string status; // "started", "failed" or "completed"
    fs::path path;
    std::optional<std::string> old_sha256;
    std::optional<std::string> new_sha256;
    std::optional<fs::path> backup_path;
    std::optional<std::string> error;
};

// The prompt files of one directory. `sync_directory` flushes a directory after
// a rename or removal (fsync by default; tests inject failures).
class PromptStore {
public:
    using DirectorySync = std::function<Result<void>(fs::path const&)>;

    explicit PromptStore(fs::path directory, DirectorySync sync_directory = {});
    // The data directory's "prompts" with the real directory flush.
    static PromptStore standard();

    fs::path const& directory() const { return m_directory; }
    fs::path path_of(PromptKind kind) const { return m_directory / prompt_kind::filename(kind); }

    PromptSnapshot snapshot(PromptKind kind) const;
    std::optional<std::string> load_optional(std::string_view file_name) const;

    // Under the app-data I/O gate; a refusal is returned (kind other) with the gate's text.
    Result<void> write_bytes(PromptKind kind, std::string_view bytes, PromptWriteReason reason) const;
    // The atomic replacement with backup and audit rows, without the gate.
    Result<void> write_bytes_unfenced(PromptKind kind, std::string_view bytes, PromptWriteReason reason) const;
    // The one write allowed while a reset owns the process, once it has begun destroying data.
    Result<void> write_bytes_during_reset(AppDataResetGuard const& reset, PromptKind kind, std::string_view bytes,
        PromptWriteReason reason) const;
    // Backs up and removes the override so that the built-in text is used again.
    Result<void> restore_to_default(PromptKind kind) const;
    // Writes the four built-in texts; stops at the first error. Tuning files are untouched.
    Result<void> reset_to_defaults() const;

private:
    fs::path m_directory;
    DirectorySync m_sync_directory;
};

// `Config::config_dir` joined with "prompts".
fs::path prompts_dir();

// The functions of the standard store.
PromptSnapshot prompt_snapshot(PromptKind kind);
std::optional<std::string> load_optional(std::string_view file_name);
Result<void> write_prompt(PromptKind kind, std::string_view content, PromptWriteReason reason);
Result<void> write_prompt_bytes(PromptKind kind, std::string_view bytes, PromptWriteReason reason);
Result<void> write_prompt_bytes_unfenced(PromptKind kind, std::string_view bytes, PromptWriteReason reason);
Result<void> write_prompt_bytes_during_reset(AppDataResetGuard const& reset, PromptKind kind, std::string_view bytes,
    PromptWriteReason reason);
Result<void> restore_prompt_to_default(PromptKind kind);
Result<void> reset_to_defaults();

// Writes a new backup of `bytes` into "backups" beside the prompt file, named
// "{file}.{%Y-%m-%dT%H-%M-%S.mmmZ}.{uuid}.bak"; returns its path.
Result<fs::path> write_prompt_backup(fs::path const& prompt_path, std::string_view bytes);
// Appends one compact JSON row (ten keys, alphabetical) to "prompt-audit.jsonl"
// beside the prompt file, and flushes it.
Result<void> append_prompt_audit(PromptAuditRow const& row);

} // namespace palavo::config
