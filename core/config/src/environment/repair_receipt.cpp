/*
 * Collects what was repaired, refused or found odd in the configuration at launch, and turns it
 * into JSON, a one-line summary and a log line. Steps such as reset() and inspect_env_text()
 * produce actions; record() merges a receipt into one process-wide store under the current
 * settings path, and launch_receipt() and receipts() hand out copies. A mutex guards that store.
 * log_launch_once() has to run after the repairs are recorded, because it logs a single time. The
 * env inspection only reports and edits no file.
 */
#include <palavo/config/environment/repair_receipt.h>

#include <algorithm>
#include <mutex>

#include <palavo/base/env.h>
#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/config/environment/env_registry.h>
#include <palavo/config/runtime/paths.h>

#include "environment/repair_json.h"

namespace palavo::config {

namespace {

constexpr char const* log_target = "palavo::config";

// Keyed by the text of the settings path, so a process that switches settings files keeps a
// separate receipt for each. Hold the mutex for every access to the entries.
struct ReceiptStore {
    std::mutex mutex;
    std::map<std::string, RepairReceipt> entries;
};

ReceiptStore& store()
{
    static ReceiptStore instance;
    return instance;
}

// Compact JSON of a value stored as text; equal values give equal text because
// objects keep their keys sorted.
std::string canonical_json(std::string const& text)
{
    auto parsed = parse_json(text);
    // Text that does not parse is compared as it stands, so two damaged values are equal only when
    // their bytes are.
    if (!parsed)
        return text;
    return dump_json(*parsed, JsonStyle::compact);
}

// For output, where a stored text that does not parse must still give valid JSON; a damaged value
// then looks the same as a stored null.
Json json_or_null(std::string const& text)
{
    auto parsed = parse_json(text);
    return parsed ? std::move(*parsed) : Json(nullptr);
}

// Wraps the fields in an object whose one key is the variant name, for example
// {"UnknownEnvKey":{"key":"FOO"}}. What the action's text means depends on the kind: a field, a
// reason or an env key. A new kind needs a case here and in variant_name().
OrderedJson action_json(RepairAction const& action)
{
    OrderedJson fields = OrderedJson::object();
    switch (action.kind) {
    case RepairAction::Kind::FieldReset:
        fields["field"] = action.text;
        // Json and OrderedJson are different types, so the value crosses over as text.
        fields["from"] = OrderedJson::parse(json_or_null(action.from_json).dump());
        fields["to"] = OrderedJson::parse(json_or_null(action.to_json).dump());
        break;
    case RepairAction::Kind::RetiredEngineSettingRemoved:
    case RepairAction::Kind::SeededFromPack:
        fields["field"] = action.text;
        break;
    case RepairAction::Kind::FileRecreated:
        fields["reason"] = action.text;
        break;
    case RepairAction::Kind::UnknownEnvKey:
    case RepairAction::Kind::PrecedenceNote:
        fields["key"] = action.text;
        break;
    }
    OrderedJson out = OrderedJson::object();
    out[std::string(variant_name(action.kind))] = std::move(fields);
    return out;
}

// "KEY=value" lines: the key of an entry line, or none (comments, no "=",
// empty or non-identifier keys).
std::optional<std::string_view> env_line_key(std::string_view raw)
{
    auto entry = split_env_line(raw, ExportPrefix::strip);
    if (!entry)
        return std::nullopt;
    auto key = entry->key;
    if (key.empty())
        return std::nullopt;
    // Explicit ASCII ranges keep the test independent of the locale. A leading digit passes, while
    // "MY-KEY=1" gives no key and so is not reported as unknown.
    bool identifier = std::ranges::all_of(key, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (!identifier)
        return std::nullopt;
    return key;
}

} // namespace

RepairAction RepairAction::field_reset(std::string field, std::string from_json, std::string to_json)
{
    return { Kind::FieldReset, std::move(field), std::move(from_json), std::move(to_json) };
}
RepairAction RepairAction::retired_engine_setting_removed(std::string field) { return { Kind::RetiredEngineSettingRemoved, std::move(field), {}, {} }; }
RepairAction RepairAction::file_recreated(std::string reason) { return { Kind::FileRecreated, std::move(reason), {}, {} }; }
RepairAction RepairAction::seeded_from_pack(std::string field) { return { Kind::SeededFromPack, std::move(field), {}, {} }; }
RepairAction RepairAction::unknown_env_key(std::string key) { return { Kind::UnknownEnvKey, std::move(key), {}, {} }; }
RepairAction RepairAction::precedence_note(std::string key) { return { Kind::PrecedenceNote, std::move(key), {}, {} }; }

bool RepairAction::counts_as_change() const
{
    // Written as an exclusion: a new kind counts as a change unless it is added here.
    return kind != Kind::UnknownEnvKey && kind != Kind::PrecedenceNote;
}

// record() relies on this to drop repeats. JSON values are compared by content, so a reset from
// {"a":1} equals one from { "a": 1 }.
bool RepairAction::operator==(RepairAction const& other) const
{
    if (kind != other.kind || text != other.text)
        return false;
    if (kind != Kind::FieldReset)
        return true;
    return canonical_json(from_json) == canonical_json(other.from_json) && canonical_json(to_json) == canonical_json(other.to_json);
}

std::string_view variant_name(RepairAction::Kind kind)
{
    switch (kind) {
    case RepairAction::Kind::FieldReset: return "FieldReset";
    case RepairAction::Kind::RetiredEngineSettingRemoved: return "RetiredEngineSettingRemoved";
    case RepairAction::Kind::FileRecreated: return "FileRecreated";
    case RepairAction::Kind::SeededFromPack: return "SeededFromPack";
    case RepairAction::Kind::UnknownEnvKey: return "UnknownEnvKey";
    case RepairAction::Kind::PrecedenceNote: return "PrecedenceNote";
    }
    return "FieldReset";
}

std::string RepairReceipt::to_json_text(bool pretty) const
{
    OrderedJson out = OrderedJson::object();
    out["actions"] = OrderedJson::array();
    for (auto const& action : actions)
        out["actions"].push_back(action_json(action));
    out["backups"] = backups;
    out["unrepairable"] = OrderedJson::array();
    for (auto const& entry : unrepairable)
        out["unrepairable"].push_back(OrderedJson { { "path", entry.path }, { "reason", entry.reason } });
    return dump_json(out, pretty ? JsonStyle::pretty : JsonStyle::compact);
}

// Picks one message by urgency: an unrepairable file, then env keys to review, then plain repairs.
// One field reset, an unknown key FOO and a backup a.bak give "Config: 1 repairs at launch; env
// key(s) need review: FOO (backup a.bak)".
std::optional<std::string> RepairReceipt::summary() const
{
    if (!unrepairable.empty())
        return fmt::format("Config needs attention: {} ({})", unrepairable.front().reason, unrepairable.front().path);
    if (actions.empty())
        return std::nullopt;
    auto changes = std::ranges::count_if(actions, [](RepairAction const& a) { return a.counts_as_change(); });
    std::vector<std::string> review;
    for (auto const& action : actions)
        if (!action.counts_as_change())
            review.push_back(action.text);
    std::string backup = backups.empty() ? std::string() : fmt::format(" (backup {})", fmt::join(backups, ", "));
    if (!review.empty())
        return fmt::format("Config: {} repairs at launch; env key(s) need review: {}{}", changes, fmt::join(review, ", "), backup);
    if (changes > 0)
        return fmt::format("Config repaired at launch: {} changes{}", changes, backup);
    return std::nullopt;
}

// Merges instead of replacing, so launch steps can record one after another, and repeating an
// inspection adds no second copy of an action. First-seen order is kept.
void record(RepairReceipt const& receipt)
{
    auto key = settings_path().string();
    auto& s = store();
    std::lock_guard lock(s.mutex);
    // Creates the entry when it is missing, so even an empty receipt leaves one that receipts()
    // shows.
    auto& entry = s.entries[key];
    for (auto const& action : receipt.actions)
        if (std::ranges::find(entry.actions, action) == entry.actions.end())
            entry.actions.push_back(action);
    // Backups are appended without the duplicate check that the other two lists get.
    entry.backups.insert(entry.backups.end(), receipt.backups.begin(), receipt.backups.end());
    for (auto const& item : receipt.unrepairable)
        if (std::ranges::find(entry.unrepairable, item) == entry.unrepairable.end())
            entry.unrepairable.push_back(item);
}

std::map<std::string, RepairReceipt> receipts()
{
    auto& s = store();
    std::lock_guard lock(s.mutex);
    // The copy is made before the lock is released, so callers can read it without the mutex.
    return s.entries;
}

RepairReceipt launch_receipt()
{
    auto key = settings_path().string();
    auto& s = store();
    std::lock_guard lock(s.mutex);
    auto it = s.entries.find(key);
    return it == s.entries.end() ? RepairReceipt {} : it->second;
}

RepairReceipt refusal_receipt(std::string_view path)
{
    RepairReceipt receipt;
    receipt.unrepairable.push_back({ std::string(path), std::string(settings_refusal_reason) });
    return receipt;
}

void record_projection_refusal(std::string_view path) { record(refusal_receipt(path)); }

void log_launch_once()
{
    static std::once_flag once;
    // The receipt is read inside the call, so what is recorded after the first call does not reach
    // the log line.
    std::call_once(once, [] {
        auto receipt = launch_receipt();
        log::info(log_target, "config_repair actions={} backup={}", receipt.actions.size(),
            receipt.backups.empty() ? std::string("none") : receipt.backups.front());
    });
}

RepairReceipt inspect_env_text(std::string_view text)
{
    RepairReceipt receipt;
    std::size_t start = 0;
    // The "<=" admits the empty rest after a final newline: for "A=1\n" start becomes 4, equal to
    // the size, the empty line gives no key, and the missing newline ends the loop.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (auto key = env_line_key(line)) {
            auto const* spec = find_env_var(*key);
            if (!spec)
                receipt.actions.push_back(RepairAction::unknown_env_key(std::string(*key)));
            else if (!spec->deprecated.empty())
                receipt.actions.push_back(RepairAction::precedence_note(std::string(*key)));
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return receipt;
}

RepairReceipt inspect_env_file(std::filesystem::path const& path)
{
    auto text = read_file_bounded(path, metadata_read_limit);
    if (!text) {
        // The env file is optional, so its absence is no finding; other read errors are recorded
        // as unrepairable.
        if (text.error().is_not_found())
            return {};
        RepairReceipt receipt;
        receipt.unrepairable.push_back({ path.string(), "cannot read optional env file" });
        return receipt;
    }
    return inspect_env_text(*text);
}

void inspect_env()
{
    auto path = env_path();
    auto present = path_present(path);
    // Skips only when the file is known to be absent; if the presence check itself fails, the read
    // below decides.
    if (present && !*present)
        return;
    // The findings are filed under the settings path, not the env path, and so join the settings
    // repairs.
    record(inspect_env_file(path));
}

// Looks next to the running binary first, then under PALAVO_TOVASCO_SRC. For /opt/app/bin/tool the
// first candidate is /opt/app/Resources/operator-pack/settings.json.
std::optional<std::filesystem::path> operator_pack()
{
    namespace fs = std::filesystem;
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        auto candidate = exe.parent_path().parent_path() / "Resources/operator-pack/settings.json";
        if (fs::is_regular_file(candidate, ec))
            return candidate;
    }
    auto const* source = std::getenv("PALAVO_TOVASCO_SRC");
    if (!source)
        return std::nullopt;
    std::vector<fs::path> entries;
    for (auto it = fs::directory_iterator(fs::path(source) / "examples", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        entries.push_back(it->path());
    if (ec)
        return std::nullopt;
    // Directory order is unspecified; sorting makes the first match the same on each run.
    std::ranges::sort(entries);
    for (auto const& entry : entries) {
        if (fs::is_directory(entry, ec) && fs::is_directory(entry / "keys", ec) && fs::is_regular_file(entry / "settings.json", ec))
            return entry / "settings.json";
    }
    return std::nullopt;
}

void reset(Json& document, std::string_view pointer, Json value, std::vector<RepairAction>& actions)
{
    Json::json_pointer ptr;
    try {
        // Throws on a malformed pointer, such as one without a leading "/"; document and actions
        // are still untouched then.
        ptr = Json::json_pointer(std::string(pointer));
    } catch (nlohmann::json::exception const&) {
        return;
    }
    if (!document.contains(ptr))
        return;
    auto& slot = document.at(ptr);
    auto field = std::string(pointer);
    field.erase(0, field.find_first_not_of('/'));
    // Escapes are not decoded: "/a~1b" is reported as "a~1b".
    std::ranges::replace(field, '/', '.');
    // Both texts are taken before the assignment; afterwards the old value is gone and the new one
    // has been moved from.
    auto from = dump_json(slot, JsonStyle::compact);
    auto to = dump_json(value, JsonStyle::compact);
    slot = std::move(value);
    actions.push_back(RepairAction::field_reset(std::move(field), std::move(from), std::move(to)));
}

} // namespace palavo::config
