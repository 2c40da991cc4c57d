/*
 * Builds the list of channel rows from three inputs: the open channels in the table, the saved
 * binding, and follower data found under the bridge home. The follower tables are gathered first,
 * then the open channels are copied into rows under the table lock, and the claims are joined on
 * afterwards with the lock released. Digits that are bound but not open get a shorter row, and
 * channel 0 is present in every result. The synchronous helpers do the row building, while the
 * coroutines own the locking and the order of steps.
 */
#include <palavo/agent_channel/roster.h>

#include <algorithm>
#include <cmath>

#include <palavo/apple_stt/leases.h>
#include <palavo/audio/ducking.h>
#include <palavo/base/text.h>

namespace palavo::agent_channel {

namespace asio = boost::asio;

namespace {

// All three maps share one key form, so a single key built from a row serves every lookup.
struct FollowerTables {
    std::map<apple_stt::SessionKey, apple_stt::FollowerHosts> hosts;
    std::map<apple_stt::SessionKey, double> unread;
    std::map<apple_stt::SessionKey, apple_stt::CodexThread> threads;
};

// Unix seconds as a time point: before the epoch is the epoch; a time a
// time point cannot hold (or not a number) is no time, not a wrapped one.
std::optional<SystemTime> time_of_unix_secs(double secs)
{
    if (std::isnan(secs))
        return std::nullopt;
    if (secs <= 0)
        return SystemTime {};
    static double const limit = double(std::chrono::duration_cast<std::chrono::seconds>(SystemTime::duration::max()).count());
    // The negated test also turns away infinity and the limit itself, so the cast below cannot
    // overflow.
    if (!(secs < limit))
        return std::nullopt;
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::duration<double>(secs)));
}

double unix_secs(SystemTime time) { return std::chrono::duration<double>(time.time_since_epoch()).count(); }

// The follower claims of the row's (provider, session); none without both.
void add_claims(ChannelHudState& row, FollowerTables const& tables)
{
    if (!row.provider || !row.provider_session_id)
        return;
    auto const provider = trim(*row.provider);
    auto const session = trim(*row.provider_session_id);
    if (provider.empty() || session.empty())
        return;
    // Only the provider is folded to lower case: " Codex " and "codex" meet at one key, while
    // session ids that differ in case stay apart.
    apple_stt::SessionKey const key { ascii_lower(provider), std::string(session) };
    auto const host = tables.hosts.find(key);
    // A session without a host is marked not alive, and its pane and terminal fields keep their
    // defaults.
    row.follower_alive = host != tables.hosts.end();
    if (host != tables.hosts.end()) {
        row.frame_detected = host->second.has_pane;
        row.terminal_detected = host->second.has_host_bundle;
    }
    if (auto const thread = tables.threads.find(key); thread != tables.threads.end()) {
        row.thread_link = thread_link_of(thread->second.thread_id);
        row.thread_is_local = thread->second.rollout;
    }
    if (auto const unread = tables.unread.find(key); unread != tables.unread.end())
        row.unread_since = time_of_unix_secs(unread->second);
}

} // namespace

std::vector<ChannelHudState> channel_hud_states(std::map<std::uint8_t, OpenAgentChannel> const& open, std::uint64_t autoseal_secs,
    bool capture_dropped)
{
    std::vector<ChannelHudState> rows;
    rows.reserve(open.size());
    for (auto const& [digit, channel] : open) {
        ChannelHudState row;
        row.channel = std::to_string(unsigned(digit));
        row.audience = channel.audience;
        row.label = channel_open_label(digit);
        row.provider = channel.provider;
        row.provider_session_id = channel.provider_session_id;
        row.opened_at = channel.opened_at;
        {
            // The pair holds a mutex and the clock it guards. The caller must not already hold
            // this mutex, and it is released before the next channel is visited.
            std::lock_guard lock(channel.speech_clock->first);
            row.autoseal_deadline = channel.speech_clock->second.deadline(autoseal_secs);
        }
        row.autoseal_secs = autoseal_secs;
        row.utterance_silence_ms = utterance_silence_ms(channel.utterance_silence_sec);
        row.open = true;
        row.loud = true;
        row.capture_dropped = capture_dropped;
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string thread_link_of(std::string_view thread_id)
{
    // The lease reader only passes ids of letters, digits, '-' and '_': nothing to escape.
    return "codex://threads/" + std::string(thread_id);
}

RosterSources roster_sources(RecordingController& controller)
{
    return { table_of(controller).deps.bridge_home(), controller.now(), channel_autoseal_secs(), audio::channel_capture_should_drop() };
}

asio::awaitable<std::vector<ChannelHudState>> channel_roster_states_at(ChannelTable& table, RosterSources sources)
{
    auto const& home = sources.bridge_home;
    auto const now = unix_secs(sources.now);
    // Gathered before the table lock is taken, so this work does not hold up others who need the
    // table. One `now` is used for both freshness checks.
    FollowerTables const tables { apple_stt::live_follower_hosts_at(home, now, roster_freshness_secs),
        apple_stt::unread_backlog_since_at(home, now, roster_freshness_secs), apple_stt::codex_threads_at(home) };

    std::vector<ChannelHudState> rows;
    {
        // The rows are copies, so nothing below needs the lock or refers back into the table.
        auto guard = co_await table.lock.lock();
        rows = channel_hud_states(table.open, sources.autoseal_secs, sources.capture_dropped);
    }
    for (auto& row : rows)
        add_claims(row, tables);

    auto const has_row = [&](std::string_view channel) {
        return std::ranges::any_of(rows, [&](ChannelHudState const& row) { return row.channel == channel; });
    };
    if (!has_row("0")) {
        ChannelHudState broadcast;
        broadcast.channel = "0";
        broadcast.audience = "*";
        rows.push_back(std::move(broadcast));
    }
    if (auto binding = load_binding(binding_path(home))) {
        for (auto const& [key, entry] : binding->bindings) {
            // Only the keys "1" to "9" pass; "0", "10" and "a" are skipped. An open channel wins
            // over its binding: with 3 open and 3 and 5 bound, the result is 0, 3, 5.
            if (key.size() != 1 || key[0] < '1' || key[0] > '9' || has_row(key))
                continue;
            ChannelHudState row;
            row.channel = key;
            row.audience = std::string(trim(entry.audience));
            row.provider = trimmed_non_empty(entry.provider);
            row.provider_session_id = trimmed_non_empty(entry.provider_session_id);
            add_claims(row, tables);
            rows.push_back(std::move(row));
        }
    }
    // The order is that of text, which matches number order for single digits.
    std::ranges::stable_sort(rows, {}, &ChannelHudState::channel);
    co_return rows;
}

asio::awaitable<std::vector<ChannelHudState>> channel_roster_states(std::shared_ptr<RecordingController> controller)
{
    auto sources = roster_sources(*controller);
    // The table goes in by reference; the shared pointer held in this frame keeps the controller
    // alive while the inner coroutine is suspended.
    co_return co_await channel_roster_states_at(table_of(*controller), std::move(sources));
}

} // namespace palavo::agent_channel
