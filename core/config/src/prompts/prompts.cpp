/*
 * Loads, seals and changes the four base prompts, with the built-in text standing in where no
 * usable user file exists. Reading goes from PromptStore::snapshot() through capture_from() to
 * CapturedPrompt::seal() and turns file problems into fallbacks instead of errors. Writing keeps a
 * fixed order of old content, backup, "started" audit row, change and closing row, so a failure
 * before the change leaves the prompt as it was. The write paths differ in how they keep clear of
 * an app-data reset: an I/O guard, a reset guard, or neither. The free functions at the end do the
 * same on the store in prompts_dir().
 */
#include <palavo/config/prompts/prompts.h>

#include <palavo/config/runtime/app_data_gate.h>
#include <palavo/config/runtime/paths.h>

#include "prompts/prompts_json.h"
#include "text_util.h"

#include <palavo/base/crypto.h>
#include <palavo/base/enum_names.h>
#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/utf8.h>

#include <fcntl.h>
#include <unistd.h>

namespace palavo::config {

namespace {

constexpr std::string_view log_target = "palavo::config::prompts";

// Prompt files are small text; anything larger is refused rather than read whole.
constexpr std::size_t prompt_read_limit = metadata_read_limit;
// Backups copy whatever is in place, so they allow more before giving up.
constexpr std::size_t prompt_backup_read_limit = 16 << 20;

Result<std::string> read_text(fs::path const& path, std::size_t limit)
{
    auto bytes = TRY(read_file_bounded(path, limit));
    // The text ends up in prompts and JSON, so invalid UTF-8 is an error here; snapshot() then
    // falls back to the built-in text and reports ReadError.
    if (!is_valid_utf8(bytes))
        return err(ErrorKind::corrupt, "{} is not valid UTF-8", path.string());
    return bytes;
}

// The current content, none when there is no file; other read errors are returned.
// The folder of a prompt file, made when missing.
Result<fs::path> made_prompt_directory(fs::path const& path)
{
    // A bare file name is refused because the backups folder and the audit log are both placed
    // relative to the parent.
    if (!path.has_parent_path())
        return err(ErrorKind::invalid_argument, "prompt path has no parent");
    auto directory = path.parent_path();
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec)
        return errno_error(fmt::format("create prompts directory {}", directory.string()), ec.value());
    return directory;
}

// Skips the UTF-8 check of read_text(): the bytes are only hashed and backed up, so a damaged
// prompt file can still be replaced or removed. Content beyond 16 << 20 = 16,777,216 bytes is an
// error, which stops the caller before it changes anything.
Result<std::optional<std::string>> read_existing(fs::path const& path)
{
    auto bytes = read_file_bounded(path, prompt_backup_read_limit);
    if (!bytes) {
        if (bytes.error().is_not_found())
            return std::optional<std::string>();
        return std::unexpected(std::move(bytes).error());
    }
    // An empty file gives an empty string, not none, so it is still backed up and removed like any
    // other.
    return std::optional<std::string>(std::move(*bytes));
}

Error gate_error(AppDataUnavailable const& refusal) { return Error(refusal.display(), ErrorKind::other); }

std::string path_text(fs::path const& path) { return path.string(); }

} // namespace

// These names locate the user's files and also identify the prompt in audit rows and logs. After a
// rename, existing overrides would no longer be found.
std::string_view prompt_kind::filename(PromptKind kind)
{
    static constexpr std::string_view names[] = { "formatting.txt", "formatting-smart.txt", "formatting-max.txt", "assistive.txt" };
    static_assert(std::size(names) == std::size_t(PromptKind::Assistive) + 1);
    return enum_name(names, kind, names[0]);
}

std::string_view json_name(PromptSource source)
{
    static constexpr std::string_view names[] = { "CustomFile", "BuiltInFallback", "ReadError" };
    static_assert(std::size(names) == std::size_t(PromptSource::ReadError) + 1);
    return enum_name(names, source, "BuiltInFallback");
}

// A separate spelling from json_name(), because this one goes into digest_material(); changing a
// word here changes the digest material of unchanged prompts.
std::string_view sealed_name(PromptSource source)
{
    static constexpr std::string_view names[] = { "custom_file", "built_in_fallback", "read_error" };
    static_assert(std::size(names) == std::size_t(PromptSource::ReadError) + 1);
    return enum_name(names, source, "built_in_fallback");
}

std::string_view as_str(PromptWriteReason reason)
{
    static constexpr std::string_view names[] = { "settings_save", "restore_default", "app_reset_preservation", "legacy_two_prompt_reset" };
    static_assert(std::size(names) == std::size_t(PromptWriteReason::LegacyTwoPromptReset) + 1);
    return enum_name(names, reason, "settings_save");
}

// --- sealing and capture ---

std::string RuntimeSealedPrompt::digest_material() const
{
    // Without tuning the last part reads "tuning_sha256=none", and composed_sha256 equals
    // base_sha256. Field order and separators are part of the material, so keep them stable.
    return fmt::format("source={}|composed_sha256={}|base_sha256={}|tuning_sha256={}", sealed_name(source), composed_sha256,
        base_sha256, tuning_sha256 ? *tuning_sha256 : std::string("none"));
}

CapturedPrompt CapturedPrompt::builtin(PromptKind kind)
{
    return CapturedPrompt { std::string(prompt_kind::default_content(kind)), std::nullopt, PromptSource::BuiltInFallback };
}

// Joins base and tuning and hashes each stage. Content "A" with tuning "  b " gives "A\n\nb"; the
// tuning hash covers the trimmed "b". Tuning that is only whitespace counts as none and leaves the
// hash of the composed text equal to that of the base.
RuntimeSealedPrompt CapturedPrompt::seal() const
{
    RuntimeSealedPrompt sealed;
    sealed.base_sha256 = sha256_hex(content);
    auto trimmed = tuning ? trim(*tuning) : std::string_view();
    sealed.composed_content = content;
    if (!trimmed.empty()) {
        sealed.composed_content += "\n\n";
        sealed.composed_content += trimmed;
        sealed.tuning_sha256 = sha256_hex(trimmed);
    }
    // Has to follow the append above, or the hash would not cover the tuning.
    sealed.composed_sha256 = sha256_hex(sealed.composed_content);
    sealed.source = source;
    return sealed;
}

// Starts from the built-in texts, so the object is usable before anything is read from disk.
CapturedRuntimePrompts::CapturedRuntimePrompts()
    : correction(CapturedPrompt::builtin(PromptKind::Correction))
    , smart(CapturedPrompt::builtin(PromptKind::Smart))
    , max(CapturedPrompt::builtin(PromptKind::Max))
    , assistive(CapturedPrompt::builtin(PromptKind::Assistive))
{
}

CapturedRuntimePrompts CapturedRuntimePrompts::capture() { return capture_from(prompts_dir()); }

// Reads each file once and keeps copies, so later edits on disk do not affect a capture. One
// formatting tuning is shared by correction, smart and max; assistive has its own file.
CapturedRuntimePrompts CapturedRuntimePrompts::capture_from(fs::path const& prompts_directory)
{
    PromptStore store(prompts_directory);
    auto formatting_tuning = store.load_optional("formatting_tuning.txt");
    auto take = [&](PromptKind kind, std::optional<std::string> tuning) {
        auto snapshot = store.snapshot(kind);
        // Only the source survives from the snapshot: a failed read shows as ReadError, while its
        // message stays in the log.
        return CapturedPrompt { std::move(snapshot.content), std::move(tuning), snapshot.source };
    };
    CapturedRuntimePrompts prompts;
    prompts.correction = take(PromptKind::Correction, formatting_tuning);
    prompts.smart = take(PromptKind::Smart, formatting_tuning);
    prompts.max = take(PromptKind::Max, formatting_tuning);
    prompts.assistive = take(PromptKind::Assistive, store.load_optional("assistive_tuning.txt"));
    return prompts;
}

CapturedPrompt const& CapturedRuntimePrompts::get(PromptKind kind) const
{
    switch (kind) {
    case PromptKind::Correction:
        return correction;
    case PromptKind::Smart:
        return smart;
    case PromptKind::Max:
        return max;
    case PromptKind::Assistive:
        return assistive;
    }
    return correction;
}

OrderedJson to_json(CapturedPrompt const& prompt)
{
    OrderedJson out = OrderedJson::object();
    out["content"] = prompt.content;
    out["source"] = json_name(prompt.source);
    // Absent tuning is written as null, so the key is present either way.
    out["tuning"] = prompt.tuning ? OrderedJson(*prompt.tuning) : OrderedJson(nullptr);
    return out;
}

OrderedJson to_json(CapturedRuntimePrompts const& prompts)
{
    OrderedJson out = OrderedJson::object();
    out["correction"] = to_json(prompts.correction);
    out["smart"] = to_json(prompts.smart);
    out["max"] = to_json(prompts.max);
    out["assistive"] = to_json(prompts.assistive);
    return out;
}

std::string CapturedRuntimePrompts::to_json_text() const { return dump_json(to_json(*this), JsonStyle::compact); }

// --- reading ---

PromptStore::PromptStore(fs::path directory, DirectorySync sync_directory)
    : m_directory(std::move(directory))
    , m_sync_directory(sync_directory ? std::move(sync_directory) : DirectorySync(fsync_directory))
{
}

PromptStore PromptStore::standard() { return PromptStore(prompts_dir()); }

fs::path prompts_dir() { return config_dir() / "prompts"; }

// Does not report failure through its return type; the source says what happened. A missing or
// blank file gives BuiltInFallback, an unreadable one ReadError with the message, and in these
// cases the content is the built-in text.
PromptSnapshot PromptStore::snapshot(PromptKind kind) const
{
    PromptSnapshot snapshot;
    snapshot.path = path_of(kind);
    auto text = read_text(snapshot.path, prompt_read_limit);
    // A file with nothing but whitespace does not count as an override, so an emptied file cannot
    // switch the prompt off.
    if (text && !is_blank(*text)) {
        snapshot.content = std::move(*text);
        snapshot.source = PromptSource::CustomFile;
        return snapshot;
    }
    snapshot.content = std::string(prompt_kind::default_content(kind));
    if (text) {
        log::warn(log_target, "Prompt file {} is empty, using default", snapshot.path.string());
        snapshot.source = PromptSource::BuiltInFallback;
    } else if (text.error().is_not_found()) {
        snapshot.source = PromptSource::BuiltInFallback;
    } else {
        auto message = text.error().to_string();
        log::warn(log_target, "Failed to read prompt from {}: {}, using default", snapshot.path.string(), message);
        snapshot.source = PromptSource::ReadError;
        snapshot.read_error = std::move(message);
    }
    return snapshot;
}

std::optional<std::string> PromptStore::load_optional(std::string_view file_name) const
{
    auto content = read_text(m_directory / file_name, prompt_read_limit);
    // Missing and unreadable files look the same to the caller, and neither is logged here.
    if (!content)
        return std::nullopt;
    return text::trimmed_non_empty(*content);
}

// --- writing ---

Result<fs::path> write_prompt_backup(fs::path const& prompt_path, std::string_view bytes)
{
    auto directory = prompt_path.parent_path() / "backups";
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec)
        return errno_error(fmt::format("create prompt backup directory {}", directory.string()), ec.value());
    auto name = prompt_path.filename().string();
    // The name becomes part of a new file name and of the audit row's JSON, so one that is not
    // valid UTF-8 is replaced.
    if (name.empty() || !is_valid_utf8(name))
        name = "prompt.txt";
    auto stamp = format_rfc3339_ms(std::chrono::system_clock::now());
    // Colons are not allowed in file names on some file systems: 10:20:30.123 becomes
    // 10-20-30.123.
    std::ranges::replace(stamp, ':', '-');
    // The UUID keeps two backups made in the same millisecond apart.
    auto backup = directory / fmt::format("{}.{}.{}.bak", name, stamp, uuid_v4());
    TRY_CONTEXT(write_new_file(backup, bytes, 0666), "write prompt backup {}", backup.string());
    return backup;
}

Result<void> append_prompt_audit(PromptAuditRow const& row)
{
    auto log_path = row.path.parent_path() / "prompt-audit.jsonl";
    auto optional_text = [](std::optional<std::string> const& value) { return value ? OrderedJson(*value) : OrderedJson(nullptr); };
    OrderedJson out = OrderedJson::object();
    out["action"] = row.action;
    out["backup_path"] = row.backup_path ? OrderedJson(path_text(*row.backup_path)) : OrderedJson(nullptr);
    out["error"] = optional_text(row.error);
    out["new_sha256"] = optional_text(row.new_sha256);
    out["old_sha256"] = optional_text(row.old_sha256);
    out["path"] = path_text(row.path);
    out["prompt"] = prompt_kind::filename(row.prompt);
    out["reason"] = as_str(row.reason);
    out["status"] = row.status;
    out["timestamp"] = format_rfc3339_ms(row.timestamp);
    // Compact JSON escapes line breaks inside values, so each row stays on one line of the log.
    auto line = dump_json(out, JsonStyle::compact) + "\n";

    // O_APPEND puts each row at the current end even with several writers; O_NOFOLLOW makes the
    // open fail when the log's name is a symbolic link.
    auto fd = TRY_CONTEXT(open_file(log_path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0666), "open prompt audit log");
    TRY_CONTEXT(write_all(fd.get(), line), "append prompt audit row to {}", log_path.string());
    // The callers touch the prompt only after the "started" row has returned, so this flush puts
    // the intent on disk before the change.
    if (::fsync(fd.get()) != 0)
        return errno_error(fmt::format("fsync {}", log_path.string()), errno);
    return {};
}

namespace {

// The change is in place once its rename or removal succeeded; a failed
// directory flush only weakens its durability, so the row is completed with the
// flush error noted.
Result<void> record_completed(PromptAuditRow& row, PromptStore::DirectorySync const& sync_directory,
    fs::path const& directory, std::string_view change)
{
    if (auto synced = sync_directory(directory); !synced) {
        // A completed row can therefore carry an error; read the status, not the error field, to
        // learn whether the change took place.
        row.error = synced.error().to_string();
        log::warn(log_target, "{} but its directory could not be flushed file={} error={}", change,
            prompt_kind::filename(row.prompt), *row.error);
    }
    row.status = "completed";
    // If this append fails, the caller returns an error although the prompt has already changed,
    // so an error does not prove that the old text is still in place.
    return append_prompt_audit(row);
}

} // namespace

Result<void> PromptStore::write_bytes(PromptKind kind, std::string_view bytes, PromptWriteReason reason) const
{
    // The guard lives until the function returns and so covers the whole write, backup and audit
    // rows included.
    auto guard = begin_app_data_io();
    if (!guard)
        return std::unexpected(gate_error(guard.error()));
    return write_bytes_unfenced(kind, bytes, reason);
}

Result<void> PromptStore::write_bytes_during_reset(AppDataResetGuard const& reset, PromptKind kind, std::string_view bytes,
    PromptWriteReason reason) const
{
    // The caller's reset guard takes the place of the I/O guard here, but only once the reset is
    // in its destructive state.
    if (!reset.destructive())
        return err(ErrorKind::other, "preserved prompt restore requires a destructively latched reset");
    return write_bytes_unfenced(kind, bytes, reason);
}

// Enters no gate itself; write_bytes() and write_bytes_during_reset() do their check and then come
// here. Each step before replace_file_atomic() returns on failure with the prompt file untouched.
Result<void> PromptStore::write_bytes_unfenced(PromptKind kind, std::string_view bytes, PromptWriteReason reason) const
{
    auto path = path_of(kind);
    auto directory = TRY(made_prompt_directory(path));

    auto old = TRY(read_existing(path));
    PromptAuditRow row;
    row.action = "write_base_prompt";
    row.prompt = kind;
    row.reason = reason;
    row.path = path;
    row.new_sha256 = sha256_hex(bytes);
    // A first write has nothing to save, so the row then has neither old hash nor backup path.
    if (old) {
        row.old_sha256 = sha256_hex(*old);
        row.backup_path = TRY(write_prompt_backup(path, *old));
    }
    // Set once, so the "started" row and its closing row carry the same timestamp and can be
    // paired.
    row.timestamp = std::chrono::system_clock::now();
    row.status = "started";
    TRY(append_prompt_audit(row));

    // The directory flush is injected below; a failed one does not fail the write.
    auto replaced = replace_file_atomic(path, bytes, AtomicWrite { .mode = 0666, .sync_directory = false });
    if (!replaced) {
        row.status = "failed";
        // The result of this append is ignored so that the caller gets the original error and not
        // one about the log.
        row.error = replaced.error().to_string();
        (void)append_prompt_audit(row);
        return replaced;
    }
    TRY(record_completed(row, m_sync_directory, directory, "Prompt written"));
    log::info(log_target, "Persisted user-owned base prompt atomically file={} reason={}", prompt_kind::filename(kind),
        as_str(reason));
    return {};
}

// Deletes the override instead of writing the default text, so snapshot() reports BuiltInFallback
// afterwards and the prompt follows later changes to the built-in text.
Result<void> PromptStore::restore_to_default(PromptKind kind) const
{
    auto guard = begin_app_data_io();
    if (!guard)
        return std::unexpected(gate_error(guard.error()));

    auto path = path_of(kind);
    auto directory = TRY(made_prompt_directory(path));

    PromptAuditRow row;
    row.timestamp = std::chrono::system_clock::now();
    row.action = "remove_base_prompt";
    row.prompt = kind;
    row.reason = PromptWriteReason::RestoreDefault;
    row.path = path;

    auto old = TRY(read_existing(path));
    // Nothing to remove counts as success, so the call can be repeated; it leaves a single
    // "completed" row without a "started" one or a backup.
    if (!old) {
        row.status = "completed";
        TRY(append_prompt_audit(row));
        log::info(log_target, "Built-in prompt already in use; nothing to remove file={}", prompt_kind::filename(kind));
        return {};
    }
    row.old_sha256 = sha256_hex(*old);
    row.backup_path = TRY(write_prompt_backup(path, *old));
    row.status = "started";
    TRY(append_prompt_audit(row));

    if (::unlink(path.c_str()) != 0) {
        auto removal = Error::from_errno(fmt::format("remove {}", path.string()), errno);
        row.status = "failed";
        row.error = removal.to_string();
        (void)append_prompt_audit(row);
        return std::unexpected(std::move(removal));
    }
    TRY(record_completed(row, m_sync_directory, directory, "Prompt override removed"));
    log::info(log_target, "Removed user-owned base prompt override; built-in default in use file={} old_sha256={} backup={}",
        prompt_kind::filename(kind), *row.old_sha256, row.backup_path->string());
    return {};
}

// Writes the built-in texts as files, unlike restore_to_default(), so snapshot() reports
// CustomFile afterwards. Each prompt passes the gate on its own, and the first failure stops the
// loop with the earlier prompts already replaced.
Result<void> PromptStore::reset_to_defaults() const
{
    for (auto kind : all_prompt_kinds)
        TRY(write_bytes(kind, prompt_kind::default_content(kind), PromptWriteReason::LegacyTwoPromptReset));
    return {};
}

// --- the standard store ---

PromptSnapshot prompt_snapshot(PromptKind kind) { return PromptStore::standard().snapshot(kind); }
std::optional<std::string> load_optional(std::string_view file_name) { return PromptStore::standard().load_optional(file_name); }
Result<void> write_prompt(PromptKind kind, std::string_view content, PromptWriteReason reason)
{
    return PromptStore::standard().write_bytes(kind, content, reason);
}
Result<void> write_prompt_bytes(PromptKind kind, std::string_view bytes, PromptWriteReason reason)
{
    return PromptStore::standard().write_bytes(kind, bytes, reason);
}
// Takes neither the I/O guard nor a reset guard, so the caller has to rule out a concurrent reset.
Result<void> write_prompt_bytes_unfenced(PromptKind kind, std::string_view bytes, PromptWriteReason reason)
{
    return PromptStore::standard().write_bytes_unfenced(kind, bytes, reason);
}
Result<void> write_prompt_bytes_during_reset(AppDataResetGuard const& reset, PromptKind kind, std::string_view bytes,
    PromptWriteReason reason)
{
    return PromptStore::standard().write_bytes_during_reset(reset, kind, bytes, reason);
}
Result<void> restore_prompt_to_default(PromptKind kind) { return PromptStore::standard().restore_to_default(kind); }
Result<void> reset_to_defaults() { return PromptStore::standard().reset_to_defaults(); }

} // namespace palavo::config
