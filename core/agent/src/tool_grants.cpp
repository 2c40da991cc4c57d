/*
 * Keeps the list of always-allowed tools in a JSON file, keyed by server and tool. Changes go
 * through one path that locks, reads, edits and atomically replaces the file, and they stop with
 * an error if the existing file can't be understood. Lookups are lenient in the other direction: a
 * file that can't be read or parsed yields no grants. Keys are brought to one canonical spelling
 * whenever they are looked up or revoked.
 */
#include <palavo/agent/tool_grants.h>

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include <palavo/base/file_lock.h>
#include <palavo/base/fs.h>
#include <palavo/base/json.h>
#include <palavo/base/text.h>
#include <palavo/config/runtime/paths.h>


namespace palavo::agent::tool_grants {

namespace {

using Json = json::Json;
using OrderedJson = nlohmann::ordered_json;

std::string granted_at_text(SystemTime now)
{
    // "…Z" and "+00:00" name the same offset; the file writes the latter.
    auto text = format_rfc3339_us(now);
    // Drops the one-character "Z", so this depends on the formatter ending its text with exactly
    // that.
    text.pop_back();
    return text + "+00:00";
}

// One malformed entry fails the whole file, so a partial list is never returned. A missing or null
// `always_allow` means no grants, but `version` is required.
Result<GrantsFile> parse_grants(std::string_view text)
{
    auto document = TRY(json::parse_strict(text, { .kind = ErrorKind::corrupt }));
    if (!document.is_object())
        return err(ErrorKind::corrupt, "expected a JSON object");
    GrantsFile file;
    auto version = document.find("version");
    if (version == document.end())
        return err(ErrorKind::corrupt, "missing field `version`");
    // Accepts 1 but refuses -1, 1.0 and "1".
    if (!version->is_number_unsigned())
        return err(ErrorKind::corrupt, "`version` must be an unsigned integer");
    file.version = version->get<std::uint64_t>();
    auto grants = document.find("always_allow");
    if (grants == document.end() || grants->is_null())
        return file;
    if (!grants->is_object())
        return err(ErrorKind::corrupt, "`always_allow` must be an object");
    for (auto const& [key, entry] : grants->items()) {
        // An entry that isn't an object has no field to find; the test below checks is_object
        // first, so the iterator is dereferenced only when it points at a field.
        auto at = entry.is_object() ? entry.find("granted_at") : entry.end();
        if (!entry.is_object() || at == entry.end() || !at->is_string())
            return err(ErrorKind::corrupt, "grant `{}` needs a `granted_at` string", key);
        file.always_allow.emplace(key, GrantEntry { at->get<std::string>() });
    }
    return file;
}

// The ordered JSON type keeps insertion order, which puts `version` ahead of the grants. Only the
// fields held in GrantsFile are written, so anything else in the file lasts only until the next
// change.
std::string serialise(GrantsFile const& file)
{
    OrderedJson grants = OrderedJson::object();
    for (auto const& [key, entry] : file.always_allow)
        grants[key] = OrderedJson { { "granted_at", entry.granted_at } };
    OrderedJson document = OrderedJson::object();
    document["version"] = file.version;
    document["always_allow"] = std::move(grants);
    return document.dump(2);
}

// One mutex for the threads of this process, an exclusive flock for others.
Result<ExclusiveFileLock> lock_for_mutation(fs::path const& path)
{
    static std::mutex process_mutex;
    // Appends to the file name, giving tool_grants.json.lock. The lock needs a file of its own
    // because each write replaces the grants file, and a lock on the replaced one would no longer
    // exclude newcomers.
    auto lock_path = path;
    lock_path += ".lock";
    return ExclusiveFileLock::acquire(process_mutex, lock_path, edit_lock_wait, "tool grants");
}

// Makes the folder the grants file lives in.
Result<void> make_parent(fs::path const& path)
{
    auto parent = path.parent_path();
    if (parent.empty())
        return err("Tool grants path has no parent directory");
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec)
        return err(Error::from_errno(fmt::format("Failed to create {}", parent.string()), ec.value()));
    return {};
}

// The order matters: the folder must exist before the lock file can be created in it, and the lock
// must be held before reading, or two writers could start from the same content and one change
// would be lost. A read error returns before anything is written.
template<typename Change>
Result<void> mutate(fs::path const& path, Change const& change)
{
    TRY(make_parent(path));
    auto lock = TRY(lock_for_mutation(path));
    auto file = TRY(read_for_mutation(path));
    change(file);
    return write_atomic(path, file);
}

} // namespace

fs::path default_tool_grants_path() { return config::config_dir() / "tool_grants.json"; }

// Only the server is lowered; tool names keep their case, so "Files:Read" becomes "files:Read" and
// stays distinct from "files:read".
std::string grant_key(std::string_view server, std::string_view tool)
{
    return fmt::format("{}:{}", ascii_lower(server), tool);
}

// Splits at the first colon, so a tool name may contain more of them: " Files:Read:All " becomes
// "files:Read:All". Without a colon the trimmed text is returned with its case unchanged.
std::string canonical_identity(std::string_view identity)
{
    auto trimmed = trim(identity);
    auto colon = trimmed.find(':');
    if (colon == std::string_view::npos)
        return std::string(trimmed);
    return grant_key(trimmed.substr(0, colon), trimmed.substr(colon + 1));
}

std::set<std::string> load_granted() { return load_granted(default_tool_grants_path()); }

// Any failure gives an empty set, so a damaged file allows nothing and the caller sees no error.
// Spellings that differ only in server case or outer spaces merge into one key.
std::set<std::string> load_granted(fs::path const& path)
{
    std::set<std::string> keys;
    auto text = read_file_bounded(path, grants_read_limit);
    if (!text)
        return keys;
    auto file = parse_grants(*text);
    if (!file)
        return keys;
    for (auto const& [key, entry] : file->always_allow)
        keys.insert(canonical_identity(key));
    return keys;
}

// Unlike load_granted, this reports problems, so that a change never overwrites content it
// couldn't read. Only a missing file counts as an empty list; an oversized one gets the same
// refusal as one that doesn't parse.
Result<GrantsFile> read_for_mutation(fs::path const& path)
{
    auto text = read_file_bounded(path, grants_read_limit);
    if (!text) {
        if (text.error().is_not_found())
            return GrantsFile {};
        if (!text.error().is(ErrorKind::too_large))
            return err(text.error().kind(), "Failed to read {}: {}", path.string(), text.error());
        return err(std::move(text.error()).context(fmt::format("Refusing to modify unparsable tool grants file: {}", path.string())));
    }
    return with_context(parse_grants(*text), fmt::format("Refusing to modify unparsable tool grants file: {}", path.string()));
}

// Takes no lock itself; a caller that has read the file and is writing back a change must hold the
// lock across both steps, as mutate does.
Result<void> write_atomic(fs::path const& path, GrantsFile const& file)
{
    TRY(make_parent(path));
    return with_context(replace_file_atomic(path, serialise(file), AtomicWrite { .mode = 0600, .exact_mode = true }),
        fmt::format("Failed to move grants into place at {}", path.string()));
}

Result<void> grant(std::string_view server, std::string_view tool)
{
    return grant(default_tool_grants_path(), server, tool, std::chrono::system_clock::now());
}

// Granting the same tool again only replaces its time. The entry is stored under the canonical
// key, and a differently spelled one already in the file stays beside it until revoke removes
// both.
Result<void> grant(fs::path const& path, std::string_view server, std::string_view tool, SystemTime now)
{
    auto key = grant_key(server, tool);
    return mutate(path, [&](GrantsFile& file) { file.always_allow[key] = GrantEntry { granted_at_text(now) }; });
}

Result<void> revoke(std::string_view key) { return revoke(default_tool_grants_path(), key); }

// Revoking a key that isn't there succeeds, and the file is still rewritten, or created without
// grants if it was missing.
Result<void> revoke(fs::path const& path, std::string_view key)
{
    // Every spelling of the key that a hand edit may have left goes.
    auto canonical = canonical_identity(key);
    return mutate(path, [&](GrantsFile& file) {
        std::erase_if(file.always_allow, [&](auto const& entry) { return canonical_identity(entry.first) == canonical; });
    });
}

Result<std::vector<GrantListing>> list() { return list(default_tool_grants_path()); }

// Returns keys as spelled in the file, so two spellings of one grant appear as two rows. No lock
// is needed to read, since writers replace the file as a whole.
Result<std::vector<GrantListing>> list(fs::path const& path)
{
    auto file = TRY(read_for_mutation(path));
    std::vector<GrantListing> out;
    for (auto const& [key, entry] : file.always_allow)
        out.push_back({ key, entry.granted_at });
    return out;
}

} // namespace palavo::agent::tool_grants
