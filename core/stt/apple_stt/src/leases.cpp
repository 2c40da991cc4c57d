/*
 * Reads the JSON lease files under a home folder and derives views from them: active names,
 * follower hosts, Codex threads and the age of unread deliveries. Each view starts from
 * lease_files, which lists a bounded, sorted set, and read_lease, which parses one file. The views
 * limited by age test the file's modification time before opening it and the lease's own heartbeat
 * after. Leases that cannot be read or lack required fields are skipped without an error. Two
 * process-wide caches, each behind its own mutex, spare repeated reads.
 */
#include <palavo/apple_stt/leases.h>

#include <palavo/base/time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>
#include <sys/stat.h>

#include <palavo/base/fs.h>
#include <palavo/base/text.h>
#include <palavo/base/unicode.h>
#include <palavo/config/runtime/paths.h>

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace palavo::apple_stt {

namespace {

using nlohmann::json;

double now_unix()
{
    auto since = std::chrono::system_clock::now().time_since_epoch();
    double seconds = std::chrono::duration<double>(since).count();
    // A clock set before 1970 gives 0 instead of a negative time.
    return seconds < 0 ? 0.0 : seconds;
}

// A value of another type counts as missing, so one odd optional field does not reject the lease.
std::optional<std::string> string_key(json const& object, char const* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// A cheap test that saves opening old files. With now 1000 and a maximum age of 60, a file
// modified at 940 is fresh and one at 939 is not. An unknown modification time passes, leaving the
// decision to the heartbeat.
bool fresh(LeaseFile const& file, double now, double max_age)
{
    return !file.modified_unix || !(*file.modified_unix < now - max_age);
}

// Unlike fresh(), this rejects times in the future: with now 1000 and a maximum age of 60,
// heartbeats from 940 to 1000 are live and 1001 is not.
bool live(SessionLease const& lease, double now, double max_age)
{
    double age = now - lease.heartbeat_unix;
    return lease.active && std::isfinite(age) && age >= 0 && age <= max_age;
}

// Identifies a session across leases. The provider is compared without regard to ASCII case, the
// session id exactly: " Codex " with "Ab1" becomes "codex" and "Ab1". If either is missing or
// blank there is no key.
std::optional<SessionKey> session_key(SessionLease const& lease)
{
    auto provider = lease.provider ? trim(*lease.provider) : std::string_view();
    auto session = lease.provider_session_id ? trim(*lease.provider_session_id) : std::string_view();
    if (provider.empty() || session.empty())
        return std::nullopt;
    return SessionKey { ascii_lower(provider), std::string(session) };
}

// ASCII letters, digits, "-" and "_", within the length bounds: safe as one path component.
bool safe_token(std::string_view text, std::size_t min, std::size_t max)
{
    // Lengths are in bytes, which equal characters for the set accepted below.
    if (text.size() < min || text.size() > max)
        return false;
    // Neither "." nor "/" is in the set, so "..", "a/b" and names with an extension fail.
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// The display form of a name: 2 to 32 alphabetic characters, the first upper-cased.
std::optional<std::string> display_name(std::string_view name)
{
    // Invalid UTF-8 turns into U+FFFD here, which the loop below rejects explicitly.
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), std::int32_t(name.size())));
    // Counts code points, not UTF-16 units, so a letter outside the basic plane counts once.
    std::int32_t count = text.countChar32();
    if (count < 2 || count > 32)
        return std::nullopt;
    for (std::int32_t i = 0; i < text.length();) {
        UChar32 c = text.char32At(i);
        if (c == 0xFFFD || !u_isUAlphabetic(c))
            return std::nullopt;
        i += U16_LENGTH(c);
    }
    // The first letter can take two UTF-16 units, and cutting after one would split it.
    std::int32_t first_length = U16_LENGTH(text.char32At(0));
    icu::UnicodeString first = text.tempSubString(0, first_length);
    // The root locale keeps the result independent of the user's language; Turkish rules, for one,
    // would change "i". Upper-casing can lengthen the text: "ßa" becomes "SSa".
    first.toUpper(icu::Locale::getRoot());
    icu::UnicodeString display = first + text.tempSubString(first_length);
    std::string out;
    display.toUTF8String(out);
    return out;
}

// Holds the names last computed for one home. `home` is empty until the first fill, so an unfilled
// cache matches no request.
struct NameCache {
    std::mutex lock;
    std::optional<fs::path> home;
    std::vector<std::string> names;
    std::chrono::steady_clock::time_point computed;
};

// What codex_threads_at needs from one lease file. `size` and `modified` tell whether the file has
// changed since. An empty `key` records a file that gave no usable session, so it is not parsed
// again until it changes.
struct CachedLeaseSummary {
    std::optional<SessionKey> key;
    double heartbeat { 0.0 };
    std::optional<CodexThread> thread;
    std::uint64_t size { 0 };
    std::optional<double> modified;
};

// Keyed by lease file path and shared by all callers; `lock` must be held while using `summaries`.
struct SummaryCache {
    std::mutex lock;
    std::map<fs::path, CachedLeaseSummary> summaries;
};

SummaryCache& summary_cache()
{
    static SummaryCache cache;
    return cache;
}

} // namespace

std::optional<double> parse_rfc3339(std::string_view text) { return ::palavo::parse_rfc3339(text); }

fs::path bridge_home()
{
    return config::bridge_home();
}

// Lists candidates with the size and time that later steps compare. A missing or unreadable folder
// gives an empty list.
std::vector<LeaseFile> lease_files(fs::path const& home)
{
    std::vector<fs::path> paths;
    std::error_code ec;
    fs::directory_iterator it(home / "leases", ec);
    if (ec)
        return {};
    // The error_code form of increment keeps a failing directory read from throwing; paths
    // gathered before it are still used.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        auto const& path = it->path();
        if (path.extension() == ".json")
            paths.push_back(path);
    }
    // Directory order is arbitrary, so sorting before the cut makes the same files survive from
    // call to call. The cut precedes the checks below, so fewer files than the limit can come
    // back.
    std::sort(paths.begin(), paths.end());
    if (paths.size() > lease_file_limit)
        paths.resize(lease_file_limit);
    std::vector<LeaseFile> files;
    for (auto const& path : paths) {
        struct stat st {};
        // Only regular files: opening a FIFO planted here would block a live take.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || std::uint64_t(st.st_size) > lease_size_limit)
            continue;
        // Joins seconds and nanoseconds into one number: 100 s and 500000000 ns give 100.5.
        LeaseFile file { path, std::uint64_t(st.st_size), double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9 };
        files.push_back(std::move(file));
    }
    return files;
}

std::optional<SessionLease> read_lease(fs::path const& path)
{
    return read_lease(path, lease_size_limit);
}

// Needs the expected schema, a boolean `active` and a numeric heartbeat; other fields are optional
// and stay empty when absent or of the wrong type. It does not judge age or activity, which is
// left to live().
std::optional<SessionLease> read_lease(fs::path const& path, std::uint64_t size_limit)
{
    // Bounded again although lease_files checked the size, because the file can grow between the
    // two.
    auto text = read_file_bounded(path, size_limit);
    if (!text)
        return std::nullopt;
    // With exceptions turned off, malformed JSON comes back as a discarded value, tested next.
    json object = json::parse(*text, nullptr, false);
    if (object.is_discarded() || !object.is_object())
        return std::nullopt;
    auto schema = string_key(object, "schema");
    auto active = object.find("active");
    auto heartbeat = object.find("heartbeat_unix");
    if (!schema || *schema != lease_schema || active == object.end() || !active->is_boolean() || heartbeat == object.end()
        || !heartbeat->is_number())
        return std::nullopt;
    SessionLease lease;
    lease.active = active->get<bool>();
    lease.heartbeat_unix = heartbeat->get<double>();
    lease.name = string_key(object, "name");
    lease.provider = string_key(object, "provider");
    lease.provider_session_id = string_key(object, "provider_session_id");
    lease.lease_id = string_key(object, "lease_id");
    lease.bus = string_key(object, "bus");
    if (auto pending = object.find("pending"); pending != object.end() && pending->is_array()) {
        for (auto const& item : *pending) {
            if (!item.is_object())
                continue;
            // Deliveries are kept even when fields are missing; unread_backlog_since_at decides
            // which are usable.
            lease.pending.push_back({ string_key(item, "delivery_id"), string_key(item, "kind"), string_key(item, "emitted_at") });
        }
    }
    if (auto frame = object.find("frame"); frame != object.end() && frame->is_object()) {
        // Negative or fractional pane ids are ignored, leaving the field empty.
        if (auto pane = frame->find("pane_id"); pane != frame->end() && pane->is_number_unsigned())
            lease.frame_pane_id = pane->get<std::uint64_t>();
        lease.frame_session = string_key(*frame, "session");
    }
    if (auto terminal = object.find("terminal"); terminal != object.end() && terminal->is_object())
        lease.host_bundle_id = string_key(*terminal, "host_bundle_id");
    if (auto codex = object.find("codex"); codex != object.end() && codex->is_object()) {
        lease.codex_thread_id = string_key(*codex, "thread_id");
        auto rollout = codex->find("rollout");
        // Anything but a literal true, including a missing key, means no rollout.
        lease.codex_rollout = rollout != codex->end() && rollout->is_boolean() && rollout->get<bool>();
    }
    return lease;
}

// Collects distinct display names in file order, up to the limit. Duplicates and rejected names do
// not count towards it.
std::vector<std::string> active_names_at(fs::path const& home, double now)
{
    std::vector<std::string> names;
    std::vector<std::string> keys;
    for (auto const& file : lease_files(home)) {
        if (names.size() >= active_name_limit)
            break;
        if (!fresh(file, now, active_lease_max_age))
            continue;
        auto lease = read_lease(file.path);
        if (!lease || !live(*lease, now, active_lease_max_age) || !lease->name)
            continue;
        auto display = display_name(trim(*lease->name));
        if (!display)
            continue;
        // Names are compared in lower case while the first spelling is kept: "anna" shows as
        // "Anna", and a later "ANNA" is dropped as its duplicate.
        auto key = to_lower(*display);
        if (std::find(keys.begin(), keys.end(), key) != keys.end())
            continue;
        keys.push_back(std::move(key));
        names.push_back(std::move(*display));
    }
    return names;
}

std::vector<std::string> active_names()
{
    static NameCache cache;
    auto home = bridge_home();
    double now = now_unix();
    // Held through the recomputation too, so callers arriving together wait for one scan and share
    // its result.
    std::lock_guard guard(cache.lock);
    auto instant = std::chrono::steady_clock::now();
    // Reused for under a second and for the same home. The steady clock keeps changes of the
    // system time from stretching or cutting that span.
    if (cache.home == home && instant - cache.computed < std::chrono::seconds(1))
        return cache.names;
    cache.names = active_names_at(home, now);
    cache.home = home;
    cache.computed = instant;
    return cache.names;
}

namespace {

// The leases under `home` fresh and live at `now`, in the order of their files.
std::vector<SessionLease> live_leases_at(fs::path const& home, double now, double max_age)
{
    std::vector<SessionLease> leases;
    for (auto const& file : lease_files(home)) {
        if (!fresh(file, now, max_age))
            continue;
        if (auto lease = read_lease(file.path); lease && live(*lease, now, max_age))
            leases.push_back(std::move(*lease));
    }
    return leases;
}

} // namespace

// Leases of the same session are merged: a flag set by one of them stays set, whichever order they
// come in.
std::map<SessionKey, FollowerHosts> live_follower_hosts_at(fs::path const& home, double now, double max_age)
{
    std::map<SessionKey, FollowerHosts> hosts;
    for (auto const& lease : live_leases_at(home, now, max_age)) {
        auto key = session_key(lease);
        if (!key)
            continue;
        // Creates the entry even if no flag follows, so a live session with neither pane nor host
        // bundle still appears in the result.
        auto& entry = hosts[*key];
        // A pane counts only together with a named frame session.
        if (lease.frame_pane_id && lease.frame_session && !is_blank(*lease.frame_session))
            entry.has_pane = true;
        if (lease.host_bundle_id && !is_blank(*lease.host_bundle_id))
            entry.has_host_bundle = true;
    }
    return hosts;
}

// Maps each session to the thread of its newest lease. There is no age or activity test here, so
// ended sessions are included. The cache lock is held to the end because `cached` and `summary`
// refer into the shared map.
std::map<SessionKey, CodexThread> codex_threads_at(fs::path const& home)
{
    auto files = lease_files(home);
    auto& cache = summary_cache();
    std::lock_guard guard(cache.lock);
    for (auto it = cache.summaries.begin(); it != cache.summaries.end();) {
        // A lease lies at home/leases/name.json, so two steps up give its home. Entries of other
        // homes are kept, since this listing says nothing about them.
        bool under_home = it->first.parent_path().parent_path() == home;
        bool listed = std::any_of(files.begin(), files.end(), [&](LeaseFile const& file) { return file.path == it->first; });
        // erase returns the next iterator; advancing an erased one would be undefined.
        it = under_home && !listed ? cache.summaries.erase(it) : std::next(it);
    }
    std::map<SessionKey, std::pair<double, std::optional<CodexThread>>> newest;
    for (auto const& file : files) {
        auto cached = cache.summaries.find(file.path);
        // A file with the same size and modification time is taken as unchanged and not read
        // again.
        if (cached == cache.summaries.end() || cached->second.size != file.size || cached->second.modified != file.modified_unix) {
            CachedLeaseSummary summary { std::nullopt, 0.0, std::nullopt, file.size, file.modified_unix };
            if (auto lease = read_lease(file.path)) {
                // Without a finite heartbeat a lease cannot be ranked against others, so it gets
                // no key and is passed over below.
                if (std::isfinite(lease->heartbeat_unix))
                    summary.key = session_key(*lease);
                summary.heartbeat = lease->heartbeat_unix;
                if (lease->codex_thread_id) {
                    auto id = trim(*lease->codex_thread_id);
                    if (safe_token(id, 8, 128))
                        summary.thread = CodexThread { std::string(id), lease->codex_rollout };
                }
            }
            cached = cache.summaries.insert_or_assign(file.path, std::move(summary)).first;
        }
        auto const& summary = cached->second;
        if (!summary.key)
            continue;
        auto found = newest.find(*summary.key);
        // On equal heartbeats the earlier file in path order stays.
        if (found != newest.end() && found->second.first >= summary.heartbeat)
            continue;
        // Stored even without a thread, so a newer lease hides an older one's: with heartbeat 100
        // naming a thread and 200 naming none, the session is left out of the result.
        newest[*summary.key] = { summary.heartbeat, summary.thread };
    }
    std::map<SessionKey, CodexThread> threads;
    for (auto& [key, entry] : newest) {
        if (entry.second)
            threads.emplace(key, std::move(*entry.second));
    }
    return threads;
}

// Gives the time of the oldest unacknowledged delivery in a live lease. A lease with none
// outstanding, or none with a readable time, adds no entry.
std::map<SessionKey, double> unread_backlog_since_at(fs::path const& home, double now, double max_age)
{
    std::map<SessionKey, double> backlog;
    for (auto const& lease : live_leases_at(home, now, max_age)) {
        auto key = session_key(lease);
        auto lease_id = lease.lease_id ? trim(*lease.lease_id) : std::string_view();
        // The lease id names a folder under the home: only a single safe component may.
        if (!key || lease_id.empty() || !safe_token(lease_id, 1, 128))
            continue;
        std::optional<double> earliest;
        for (auto const& delivery : lease.pending) {
            // Other kinds do not count as unread, and without an id there is no acknowledgment to
            // look for.
            if (!delivery.kind || (*delivery.kind != "seal" && *delivery.kind != "message") || !delivery.delivery_id)
                continue;
            // The id becomes a file name below, so it is held to the same characters as the lease
            // id.
            if (!safe_token(*delivery.delivery_id, 1, 128))
                continue;
            // Delivery "d7" of lease "s1" is acknowledged by the file acknowledgments/s1/d7.json;
            // its existence is enough, the content is not read.
            auto ack = home / "acknowledgments" / std::string(lease_id) / (*delivery.delivery_id + ".json");
            struct stat st {};
            if (::stat(ack.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                continue;
            // A missing or unparsable time leaves the delivery out of the minimum.
            auto emitted = delivery.emitted_at ? parse_rfc3339(*delivery.emitted_at) : std::nullopt;
            if (emitted && (!earliest || *emitted < *earliest))
                earliest = emitted;
        }
        if (earliest)
            backlog[*key] = *earliest;
    }
    return backlog;
}

} // namespace palavo::apple_stt
