#include <palavo/config/environment/env_overlay.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <palavo/base/env.h>
#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/base/lines.h>
#include <palavo/base/text.h>
#include <palavo/config/runtime/app_data_gate.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/config/settings/settings_edits.h>
#include <palavo/config/settings/settings_setters.h>
#include <palavo/config/settings/settings_store.h>
#include <palavo/llm/provider_registry.h>
#include <palavo/util/rooted.h>

#include "text_util.h"

namespace palavo::config {

namespace {

constexpr char const* log_target = "palavo::config";
constexpr std::string_view added_marker = "# Added by Palavo";

constexpr auto lane_keys = std::to_array<std::string_view>({
    "LLM_FORMATTING_PROVIDER", "LLM_FORMATTING_MODEL", "LLM_FORMATTING_REASONING",
    "LLM_ASSISTIVE_PROVIDER", "LLM_ASSISTIVE_MODEL", "LLM_ASSISTIVE_REASONING",
});

bool is_retired_engine_key(std::string_view key)
{
    return key == "PALAVO_STT_ENGINE" || key == "FINAL_PASS_MODE" || key == "PALAVO_FINAL_PASS_MODE";
}

Result<void> refuse_retired(std::string_view key)
{
    if (is_retired_engine_key(key))
        return err(ErrorKind::invalid_argument, "retired engine setting: {}; use PALAVO_ASR_MODE", key);
    return {};
}

bool is_env_identifier(std::string_view key)
{
    if (key.empty() || (key.front() >= '0' && key.front() <= '9'))
        return false;
    return std::ranges::all_of(key, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// A value with a line break would add lines of its own to the file (another
// variable, say a program path), and NUL would truncate it for other readers.
Result<void> check_env_value(std::string_view key, std::string_view value)
{
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return err(ErrorKind::invalid_argument, "Rejected .env value for {}: it must not contain line breaks or NUL characters.", key);
    return {};
}

Result<void> check_env_entry(std::string_view key, std::string_view value)
{
    if (!is_env_identifier(key))
        return err(ErrorKind::invalid_argument,
            "Rejected .env key {:?}: keys must start with a letter or underscore and hold only letters, digits and underscores.", key);
    return check_env_value(key, value);
}

// Normalises the two values that have canonical forms; others pass unchanged.
Result<std::string> canonical_value(std::string_view key, std::string_view value)
{
    if (key == "FORMATTING_LEVEL")
        return std::string(as_str(TRY(formatting_policy::parse(value))));
    if (key == "PASTE_MODE")
        return std::string(as_str(TRY(parse_paste_mode(value))));
    return std::string(value);
}

fs::path root_of(fs::path const& path)
{
    auto parent = path.parent_path();
    return parent.empty() ? config_dir() : parent;
}

// The trimmed key of an entry line, or none for comments, blanks and lines without '='.
std::optional<std::string_view> entry_key(std::string_view line)
{
    if (auto entry = split_env_line(line))
        return entry->key;
    return std::nullopt;
}

std::string join_lines(std::vector<std::string> const& lines)
{
    std::string out;
    for (auto const& line : lines) {
        out += line;
        out += '\n';
    }
    return out;
}

// Reads the file (bounded, confined to its directory); none when it does not exist.
Result<std::optional<std::string>> read_env_text(fs::path const& path)
{
    if (!TRY(path_present(path)))
        return std::optional<std::string>();
    auto text = TRY(util::safe_read_to_string_bounded(path, root_of(path), metadata_read_limit));
    return std::optional<std::string>(std::move(text));
}

// Replaces the file atomically, never leaving its directory: a new 0600
// temporary beside it, write, fsync, rename, fsync of the directory.
Result<void> replace_env_file(fs::path const& path, std::string_view bytes)
{
    auto root = root_of(path);
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec)
        return err(Error::from_errno(fmt::format("create {}", root.string()), ec.value()));
    auto dir = TRY(util::open_root_dir(root));
    auto name = path.filename().string();
    if (name.empty() || name == "." || name == "..")
        return err(ErrorKind::invalid_argument, "invalid .env file name: {}", path.string());
    return replace_file_atomic_at(dir.get(), name, bytes, {}, path.string());
}

Result<void> write_env_file_unguarded(fs::path const& path, EnvMap const& updates)
{
    auto existing = TRY(read_env_text(path));
    auto lines_in = existing ? split_lines(*existing) : std::vector<std::string_view> {};
    EnvMap pending = updates;
    for (auto const& [key, value] : updates) {
        TRY(check_env_value(key, value));
        bool present = std::ranges::any_of(lines_in, [&](std::string_view line) { return entry_key(line) == key; });
        if (!present)
            TRY(check_env_entry(key, value));
    }
    std::vector<std::string> lines;
    for (auto line : lines_in) {
        auto key = entry_key(line);
        if (key) {
            if (auto it = pending.find(std::string(*key)); it != pending.end()) {
                lines.push_back(fmt::format("{}={}", it->first, it->second));
                pending.erase(it);
                continue;
            }
        }
        lines.emplace_back(line);
    }
    if (!pending.empty()) {
        if (!lines.empty() && !lines.back().empty())
            lines.emplace_back();
        lines.emplace_back(added_marker);
        for (auto const& [key, value] : pending)
            lines.push_back(fmt::format("{}={}", key, value));
    }
    return replace_env_file(path, join_lines(lines));
}

Result<EnvMap> existing_env_entries(fs::path const& path)
{
    if (!TRY(path_present(path)))
        return EnvMap {};
    return parse_env_file(path);
}

bool is_asr_choice(std::span<std::pair<std::string, std::string> const> pairs)
{
    if (pairs.size() != 2)
        return false;
    auto const& a = pairs[0].first;
    auto const& b = pairs[1].first;
    return (a == "PALAVO_ASR_MODE" && b == "PALAVO_CLOUD_CONSENT") || (a == "PALAVO_CLOUD_CONSENT" && b == "PALAVO_ASR_MODE");
}

Result<void> save_asr_choice(std::span<std::pair<std::string, std::string> const> pairs)
{
    auto settings = TRY(UserSettings::load_for_edit());
    for (auto const& [key, value] : pairs) {
        auto applied = assign_wire(settings, key, value, WriteMode::Strict);
        if (!applied || !*applied)
            return err(ErrorKind::invalid_argument, "Rejected ASR choice setting: {}", key);
    }
    return settings.save();
}

} // namespace

std::unique_lock<std::mutex> config_persistence_guard()
{
    static std::mutex mutex;
    return std::unique_lock<std::mutex>(mutex);
}

EnvMap parse_env_text(std::string_view text)
{
    EnvMap entries;
    for (auto line : split_lines(text)) {
        auto entry = split_env_line(line);
        if (!entry)
            continue;
        auto [key, value] = *entry;
        while (!value.empty() && value.front() == '"')
            value.remove_prefix(1);
        while (!value.empty() && value.back() == '"')
            value.remove_suffix(1);
        while (!value.empty() && value.front() == '\'')
            value.remove_prefix(1);
        while (!value.empty() && value.back() == '\'')
            value.remove_suffix(1);
        entries[std::string(key)] = std::string(value);
    }
    return entries;
}

Result<EnvMap> parse_env_file(fs::path const& path)
{
    auto canonical = TRY(util::safe_canonicalize(path));
    std::error_code ec;
    if (!fs::is_regular_file(canonical, ec))
        return err(ErrorKind::invalid_argument, "Config env path is not a file: {}", canonical.string());
    auto text = TRY(util::safe_read_to_string_bounded(canonical, canonical.parent_path(), metadata_read_limit));
    return parse_env_text(text);
}

Result<void> write_env_file(fs::path const& path, EnvMap const& updates)
{
    auto guard = TRY(enter_app_data_io());
    return write_env_file_unguarded(path, updates);
}

bool apply_optional_override(UserSettings& settings, std::string_view key, std::string_view value)
{
    if (std::ranges::find(lane_keys, key) == lane_keys.end())
        return false;
    auto trimmed = text::trimmed_non_empty(value);
    if (key == "LLM_FORMATTING_PROVIDER")
        settings.llm_formatting_provider = trimmed;
    else if (key == "LLM_FORMATTING_MODEL")
        settings.llm_formatting_model = trimmed;
    else if (key == "LLM_ASSISTIVE_PROVIDER")
        settings.llm_assistive_provider = trimmed;
    else if (key == "LLM_ASSISTIVE_MODEL")
        settings.llm_assistive_model = trimmed;
    else {
        bool formatting = key == "LLM_FORMATTING_REASONING";
        auto& field = formatting ? settings.llm_formatting_reasoning : settings.llm_assistive_reasoning;
        auto effort = trimmed ? llm::reasoning_effort::parse(*trimmed) : std::nullopt;
        if (!effort || (formatting && *effort == llm::ReasoningEffort::None))
            field.reset();
        else
            field = std::string(llm::reasoning_effort::as_str(*effort));
    }
    return true;
}

Result<void> save_to_env(std::string_view key, std::string_view raw_value)
{
    TRY(refuse_retired(key));
    auto guard = TRY(enter_app_data_io());
    auto lock = config_persistence_guard();
    auto value = TRY(canonical_value(key, raw_value));

    if (is_known_credential_account(key))
        return save_credential(key, value);

    if (is_promoted_key(key)) {
        auto settings = TRY(UserSettings::load_for_edit());
        if (apply_optional_override(settings, key, value))
            return settings.save();
        auto previous = settings;
        auto applied = TRY(assign_wire(settings, key, value, WriteMode::Lenient));
        if (!applied)
            return {};
        return UserSettings::save_if_changed(settings, previous, "save_to_env", key);
    }

    auto path = env_path();
    TRY(check_env_entry(key, value));
    auto entries = TRY(existing_env_entries(path));
    entries[std::string(key)] = value;
    auto written = write_env_file_unguarded(path, entries);
    if (!written)
        log::error(log_target, "save_to_env: .env write failed; value NOT persisted key={} error={}", key, written.error());
    return written;
}

Result<void> save_to_env_many(std::span<std::pair<std::string, std::string> const> pairs)
{
    if (pairs.empty())
        return {};
    auto guard = TRY(enter_app_data_io());
    auto lock = config_persistence_guard();
    if (is_asr_choice(pairs))
        return save_asr_choice(pairs);

    std::vector<std::pair<std::string, std::string>> batch;
    for (auto const& [key, raw] : pairs) {
        TRY(refuse_retired(key));
        auto value = TRY(canonical_value(key, raw));
        if (!is_known_credential_account(key) && !is_promoted_key(key))
            TRY(check_env_entry(key, value));
        batch.emplace_back(key, std::move(value));
    }

    auto path = env_path();
    std::optional<UserSettings> settings;
    std::optional<EnvMap> env;
    for (auto const& [key, value] : batch) {
        if (is_known_credential_account(key)) {
            TRY(save_credential(key, value));
            if (settings)
                cancel_pending_credential_imports(*settings, key);
        } else if (is_promoted_key(key)) {
            if (!settings)
                settings = TRY(UserSettings::load_for_edit());
            if (apply_optional_override(*settings, key, value))
                continue;
            if (key == "PALAVO_ASR_MODE" || key == "PALAVO_CLOUD_CONSENT" || key == "PALAVO_ASR_GATEWAY_URL") {
                (void)stage_string(*settings, key, value, WriteMode::Lenient);
                continue;
            }
            auto applied = TRY(assign_wire(*settings, key, value, WriteMode::Strict));
            if (!applied)
                log::warn(log_target, "save_to_env_many: {} not applied", key);
        } else {
            if (!env) {
                auto existing = existing_env_entries(path);
                env = existing ? std::move(*existing) : EnvMap {};
            }
            (*env)[key] = value;
        }
    }

    // A settings failure does not hold back the .env part, but it is reported.
    Result<void> settings_saved {};
    if (settings) {
        settings_saved = settings->save();
        if (!settings_saved)
            log::warn(log_target, "Failed to save settings batch: {}", settings_saved.error());
    }
    if (env) {
        auto written = write_env_file_unguarded(path, *env);
        if (!written) {
            log::error(log_target, "save_to_env_many: .env write failed; batch NOT persisted error={}", written.error());
            return written;
        }
    }
    return settings_saved;
}

Result<void> remove_env_keys(std::span<std::string const> keys) { return remove_env_keys_at(env_path(), keys); }

Result<void> remove_env_keys_at(fs::path const& path, std::span<std::string const> keys)
{
    auto guard = TRY(enter_app_data_io());
    auto lock = config_persistence_guard();
    if (!TRY(path_present(path)))
        return {};
    auto canonical = TRY(util::safe_canonicalize(path));
    auto text = TRY(read_env_text(canonical)).value_or("");
    std::vector<std::string> kept;
    for (auto line : split_lines(text)) {
        auto key = entry_key(line);
        if (key && std::ranges::find(keys, *key) != keys.end())
            continue;
        kept.emplace_back(line);
    }
    return replace_env_file(canonical, join_lines(kept));
}

} // namespace palavo::config
