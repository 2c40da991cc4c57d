// The channel roster on fixture bridge homes and a channel table filled by
// hand: the roster only reads the table, so no capture is needed.
#include <palavo/agent_channel/roster.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/testing/testing.h>

namespace palavo::agent_channel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using palavo::testing::write_file;
using Kind = SpeechObservation::Kind;

// The same instant in two units, because a lease stores its heartbeat as floating Unix seconds
// while the roster is given a SystemTime: 1'700'000'000 s is 1'700'000'000'000 ms. Change both
// together, or the lease ages in these tests shift.
double const roster_now_secs = 1'700'000'000.0;
SystemTime const roster_now = from_unix_ms(1'700'000'000'000);

class RosterTest : public ::testing::Test {
protected:
    RosterTest() { fs::create_directories(home() / "leases"); }

    fs::path home() const { return dir.path() / "bridge"; }

    // Wraps the digit map in the envelope the roster accepts. The schema name matters: the first
    // test shows that a binding under another schema adds no row.
    void write_binding(json bindings)
    {
        write_file(binding_path(home()), json { { "schema", "qm.agent-audience-binding.v1" }, { "bindings", std::move(bindings) } }.dump());
    }

    // A lease of provider "p" for the session; `extra` is merged into it.
    void write_lease(std::string const& session, double heartbeat_age, json extra = json::object())
    {
        // The id is built from "p" while the tests bind "P" or " P " and open channels as "P", so
        // a lease that is found also shows that case and surrounding blanks do not hinder the
        // lookup.
        auto const id = lease_id_of("p", session);
        json lease { { "schema", "palavo.agent-bridge.lease.v1" }, { "active", true }, { "heartbeat_unix", roster_now_secs - heartbeat_age },
            { "provider", "p" }, { "provider_session_id", session }, { "lease_id", id } };
        // A merge patch joins nested objects key by key but replaces arrays whole, so `extra` can
        // add a frame or a pending list and could also override a default such as the heartbeat.
        lease.merge_patch(extra);
        write_file(home() / "leases" / (id + ".json"), lease.dump());
    }

    // An open channel of provider "P"; quiet since `quiet_since` when given, else speaking.
    void open_channel(std::uint8_t digit, std::optional<SystemTime> quiet_since)
    {
        OpenAgentChannel channel;
        channel.digit = digit;
        channel.audience = "Agent " + std::to_string(digit);
        channel.provider = "P";
        channel.provider_session_id = "s" + std::to_string(digit);
        channel.opened_at = roster_now - 1min;
        channel.utterance_silence_sec = 1.5f;
        auto& clock = channel.speech_clock->second;
        // Speech has to come first, since a silence makes the clock quiet only when it ends
        // speech. Source 7 and epoch 1 stay the same while position and sequence rise (100 to 200,
        // 1 to 2); otherwise the clock would ignore the silence.
        clock.observe({ Kind::Speech, 7, 1, 100, 100, 1 }, roster_now - 30s);
        if (quiet_since)
            clock.observe({ Kind::Silence, 7, 1, 200, 200, 2 }, *quiet_since);
        table->open.emplace(digit, std::move(channel));
    }

    // Runs the roster to its end with the time fixed at roster_now. A failure marks the test as
    // failed but still returns an empty list, so callers go on and have to cope with missing rows.
    std::vector<ChannelHudState> roster(std::uint64_t autoseal_secs = 5, bool dropped = false)
    {
        auto rows = runtime->handle().block_on(channel_roster_states_at(*table, { home(), roster_now, autoseal_secs, dropped }));
        EXPECT_TRUE(rows && *rows);
        return rows && *rows ? std::move(**rows) : std::vector<ChannelHudState> {};
    }

    // The result refers into `rows`, so the list has to outlive it. A missing channel fails the
    // test and yields a static empty row, because a reference to a local one would dangle.
    static ChannelHudState const& row(std::vector<ChannelHudState> const& rows, std::string const& channel)
    {
        auto it = std::ranges::find(rows, channel, &ChannelHudState::channel);
        EXPECT_NE(it, rows.end()) << channel;
        static ChannelHudState const none;
        return it == rows.end() ? none : *it;
    }

    // Writes the list as digit plus "+" for open or "-" for closed, so one comparison checks
    // membership, order and openness.
    static std::vector<std::string> channels(std::vector<ChannelHudState> const& rows)
    {
        std::vector<std::string> out;
        for (auto const& r : rows)
            out.push_back(r.channel + (r.open ? "+" : "-"));
        return out;
    }

    palavo::testing::TempDir dir;
    std::unique_ptr<runtime::Runtime> runtime = std::move(*runtime::Runtime::build({ .worker_threads = 1 }));
    std::shared_ptr<ChannelTable> table = make_channel_table();
};

TEST_F(RosterTest, WithoutOpenChannelsOrAReadableBindingOnlyTheBroadcastRowIsListed)
{
    ChannelHudState broadcast;
    broadcast.channel = "0";
    broadcast.audience = "*";
    for (auto const* binding : { "", "{not json", R"({"schema":"other","bindings":{"3":{"audience":"A","provider":"p","provider_session_id":"s"}}})" }) {
        SCOPED_TRACE(binding);
        // The empty case writes nothing and has to come first: it runs with no binding file at
        // all, while the later rounds leave one behind.
        if (*binding)
            write_file(binding_path(home()), binding);
        EXPECT_EQ(roster(), std::vector { broadcast });
    }
}

TEST_F(RosterTest, BoundDigitsAreClosedRowsUntilOpenAndOnlySingleDigitKeysCount)
{
    // Digit 3 carries blanks that must be trimmed, 7 has a blank owner, 10 is not a single digit
    // and gets no row, and 0 is bound as "Zero" yet the broadcast row keeps its "*".
    write_binding({ { "3", { { "audience", "  Agent 3 " }, { "provider", " P " }, { "provider_session_id", " s3 " } } },
        { "7", { { "audience", "Seven" }, { "provider", "" }, { "provider_session_id", " " } } },
        { "10", { { "audience", "Ten" }, { "provider", "p" }, { "provider_session_id", "s10" } } },
        { "0", { { "audience", "Zero" }, { "provider", "p" }, { "provider_session_id", "s0" } } } });
    write_lease("s3", 5,
        { { "frame", { { "pane_id", 4 }, { "session", "w1" } } }, { "codex", { { "thread_id", "thread-0042" }, { "rollout", true } } },
            { "pending", { { { "delivery_id", "d1" }, { "kind", "seal" }, { "emitted_at", "2023-11-14T22:00:00Z" } } } } });

    auto rows = roster();
    EXPECT_EQ(channels(rows), (std::vector<std::string> { "0-", "3-", "7-" }));
    EXPECT_EQ(row(rows, "0").audience, "*");
    auto const& closed = row(rows, "3");
    EXPECT_EQ(closed.audience, "Agent 3");
    EXPECT_EQ(closed.provider, "P");
    EXPECT_EQ(closed.provider_session_id, "s3");
    EXPECT_FALSE(closed.loud);
    EXPECT_EQ(closed.label, "");
    EXPECT_EQ(closed.autoseal_deadline, std::nullopt);
    EXPECT_EQ(closed.follower_alive, true);
    EXPECT_EQ(closed.frame_detected, true);
    EXPECT_EQ(closed.terminal_detected, false);
    EXPECT_EQ(closed.thread_link, "codex://threads/thread-0042");
    EXPECT_EQ(closed.thread_is_local, true);
    // The pending delivery was emitted at 22:00:00Z, 800 s before roster_now (22:13:20Z), which
    // gives 1'699'999'200 s.
    EXPECT_EQ(closed.unread_since, from_unix_ms(1'699'999'200'000));
    auto const& unowned = row(rows, "7");
    EXPECT_EQ(unowned.provider, std::nullopt);
    EXPECT_EQ(unowned.provider_session_id, std::nullopt);
    // No value, unlike false: a digit without a session has no follower to make a claim about,
    // whereas the open 0 below has a session without a lease and reports false.
    EXPECT_EQ(unowned.follower_alive, std::nullopt);

    // Open, 3 is listed once, as the open row; an open 0 replaces the broadcast row.
    open_channel(3, roster_now - 2s);
    open_channel(0, std::nullopt);
    rows = roster(5, true);
    EXPECT_EQ(channels(rows), (std::vector<std::string> { "0+", "3+", "7-" }));
    auto const& open = row(rows, "3");
    EXPECT_EQ(open.audience, "Agent 3");
    EXPECT_EQ(open.label, "CHANNEL 3 OPEN \u2014 mic is live");
    EXPECT_TRUE(open.loud);
    EXPECT_TRUE(open.capture_dropped);
    EXPECT_EQ(open.opened_at, roster_now - 1min);
    EXPECT_EQ(open.autoseal_secs, 5u);
    EXPECT_EQ(open.utterance_silence_ms, 1500u);
    EXPECT_EQ(open.follower_alive, true);
    EXPECT_EQ(open.thread_link, "codex://threads/thread-0042");
    EXPECT_EQ(row(rows, "0").follower_alive, false); // bound nowhere, no lease
}

TEST_F(RosterTest, DeadlineIsShownOnlyForAQuietChannelWithTheDelayOn)
{
    // The deadline is the start of the quiet plus the delay: quiet for 2 s with a delay of 5 s
    // leaves 3 s. The largest delay cannot be added to a time point, so the result stops at
    // SystemTime::max() instead of wrapping round.
    struct Case {
        std::optional<SystemTime> quiet_since;
        std::uint64_t autoseal_secs;
        std::optional<SystemTime> deadline;
    } const cases[] = {
        { roster_now - 2s, 5, roster_now + 3s },
        { std::nullopt, 5, std::nullopt }, // speaking
        { roster_now - 2s, 0, std::nullopt },     // auto-seal off
        { roster_now - 2s, std::numeric_limits<std::uint64_t>::max(), SystemTime::max() },
    };
    for (auto const& c : cases) {
        // open_channel() uses emplace, which keeps an entry already stored under digit 4, so
        // without this the later cases would see the first channel again.
        table->open.clear();
        open_channel(4, c.quiet_since);
        EXPECT_EQ(row(roster(c.autoseal_secs), "4").autoseal_deadline, c.deadline) << c.autoseal_secs;
    }
}

TEST_F(RosterTest, FollowerClaimsFollowTheLeaseAgeAndSurviveOddUnreadTimes)
{
    // Ages 119 and 121 bracket the limit between a live and a stale follower. An unread time
    // before the epoch is raised to the epoch, and one too late for a time point is dropped, while
    // the follower stays alive in both cases.
    struct Case {
        char const* name;
        double heartbeat_age;
        char const* emitted_at;
        std::optional<bool> alive;
        std::optional<SystemTime> unread;
    } const cases[] = {
        { "fresh", 119, "2023-11-14T22:00:00Z", true, from_unix_ms(1'699'999'200'000) },
        { "stale", 121, "2023-11-14T22:00:00Z", false, std::nullopt },
        { "before the epoch", 5, "1969-12-31T23:00:00Z", true, SystemTime {} },
        { "past what a time point holds", 5, "9999-12-31T23:59:59Z", true, std::nullopt },
    };
    write_binding({ { "5", { { "audience", "Five" }, { "provider", "P" }, { "provider_session_id", "s5" } } } });
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        write_lease("s5", c.heartbeat_age,
            { { "terminal", { { "host_bundle_id", "com.example.term" } } }, { "codex", { { "thread_id", "thread-0005" } } },
                { "pending", { { { "delivery_id", "d1" }, { "kind", "message" }, { "emitted_at", c.emitted_at } } } } });
        auto rows = roster();
        ASSERT_EQ(channels(rows), (std::vector<std::string> { "0-", "5-" }));
        auto const& r = row(rows, "5");
        EXPECT_EQ(r.follower_alive, c.alive);
        // A stale lease gives no value rather than false: what it said about the terminal is no
        // longer claimed either way.
        EXPECT_EQ(r.terminal_detected, c.alive == true ? std::optional(true) : std::nullopt);
        EXPECT_EQ(r.unread_since, c.unread);
        // The thread is known from the lease whether or not its follower is alive.
        EXPECT_EQ(r.thread_link, "codex://threads/thread-0005");
        EXPECT_EQ(r.thread_is_local, false);
    }
}

} // namespace
} // namespace palavo::agent_channel
