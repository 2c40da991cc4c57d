/*
 * Writes small lease files into a temporary home and checks what the readers make of them: agent
 * names, follower hosts, Codex threads, the unread backlog and the home path itself. Most tests
 * build a Home, add JSON bodies through it and call a reader with a fixed time, so the age limits
 * can be tested to the second. The file name given to a lease matters, because files are taken in
 * name order and their number is capped.
 */
#include <palavo/apple_stt/leases.h>

#include <chrono>
#include <cmath>
#include <sys/stat.h>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/testing/testing.h>

namespace palavo::apple_stt {
namespace {

using nlohmann::json;
using palavo::testing::TempDir;

// The files the tests write are this fresh, so the modification-time rule lets them through.
double const now = std::floor(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());

struct Home {
    TempDir dir;
    Home() { std::filesystem::create_directories(dir / "leases"); }
    // Fills in the schema only when the body has none, so a test can supply a wrong one and see
    // the lease refused.
    void lease(std::string const& file, json body)
    {
        if (!body.contains("schema"))
            body["schema"] = lease_schema;
        palavo::testing::write_file(dir / "leases" / file, body.dump());
    }
    std::filesystem::path const& path() const { return dir.path(); }
};

json live_lease(std::string const& name, double heartbeat = now)
{
    return { { "name", name }, { "active", true }, { "heartbeat_unix", heartbeat } };
}

TEST(AgentLeases, ActiveNamesTable)
{
    // Four names survive, in file order. " echo " is trimmed and capitalised, and "delta" and
    // "Delta" count as one name. A single letter, a name with digits and one of 33 letters are
    // dropped. The heartbeat window is 120 s with its end included: now - 120 passes, now - 121 is
    // stale and now + 1 lies in the future. The first letter of "ßmall" becomes "SS" in upper
    // case. n.json is a FIFO, and a plain blocking open of it for reading would wait for a writer
    // that does not come.
    Home home;
    home.lease("a.json", live_lease("  echo "));
    home.lease("b.json", live_lease("x"));
    home.lease("c.json", live_lease("r2d2"));
    home.lease("d.json", live_lease(std::string(33, 'a')));
    home.lease("e.json", live_lease("delta"));
    home.lease("f.json", live_lease("Delta"));
    home.lease("g.json", live_lease("stale", now - 121));
    home.lease("h.json", live_lease("future", now + 1));
    home.lease("i.json", live_lease("edge", now - 120));
    home.lease("j.json", { { "name", "inactive" }, { "active", false }, { "heartbeat_unix", now } });
    home.lease("k.json", { { "schema", "other" }, { "name", "schema" }, { "active", true }, { "heartbeat_unix", now } });
    home.lease("l.json", live_lease("ßmall"));
    palavo::testing::write_file(home.dir / "leases" / "m.txt", live_lease("text").dump());
    ::mkfifo((home.dir / "leases" / "n.json").c_str(), 0600);
    auto names = active_names_at(home.path(), now);
    EXPECT_EQ(names, (std::vector<std::string> { "Echo", "Delta", "Edge", "SSmall" }));
}

TEST(AgentLeases, FileBounds)
{
    Home home;
    for (int i = 0; i < 70; ++i)
        home.lease(fmt::format("{:02}.json", i), live_lease(fmt::format("name{}", char('a' + i % 26)) + std::string(1, char('a' + i / 26))));
    auto files = lease_files(home.path());
    ASSERT_EQ(files.size(), 64u);
    // 70 files were written, 00 to 69. With the cap at 64, ending on 63.json shows that the files
    // are put in name order before the list is cut.
    EXPECT_EQ(files.back().path.filename(), "63.json");

    // A lease of exactly 1 MiB is read; one byte more and it is not.
    auto padded = [](std::string name, std::size_t size) {
        auto lease = live_lease(std::move(name));
        // The schema goes in before measuring, because Home::lease would otherwise add it
        // afterwards and push the file past the intended size.
        lease["schema"] = lease_schema;
        lease["padding"] = "";
        auto bare = lease.dump().size();
        // A space takes one byte in JSON with no escaping, so filling the difference gives exactly
        // the requested size. The size must not be below the bare length, or the unsigned
        // subtraction wraps.
        lease["padding"] = std::string(size - bare, ' ');
        EXPECT_EQ(lease.dump().size(), size);
        return lease;
    };
    Home big;
    big.lease("a.json", padded("bound", lease_size_limit));
    big.lease("b.json", padded("over", lease_size_limit + 1));
    big.lease("c.json", live_lease("small"));
    EXPECT_EQ(active_names_at(big.path(), now), (std::vector<std::string> { "Bound", "Small" }));
}

TEST(AgentLeases, FollowerHostsAndCodexThreads)
{
    Home home;
    auto base = [](std::string session, double heartbeat) {
        return json { { "active", true }, { "heartbeat_unix", heartbeat }, { "provider", " Claude " }, { "provider_session_id", session } };
    };
    auto pane = base("s1", now);
    pane["frame"] = { { "pane_id", 4 }, { "session", "main" } };
    pane["codex"] = { { "thread_id", "thread-old" }, { "rollout", true } };
    // Same session as the pane lease but five seconds older. Its terminal is merged into that
    // session's hosts, while its thread loses to the newer heartbeat.
    auto host = base("s1", now - 5);
    host["terminal"] = { { "host_bundle_id", "com.example.term" } };
    host["codex"] = { { "thread_id", "thread-newer" } };
    auto bad_pane = base("s2", now);
    bad_pane["frame"] = { { "pane_id", -1 }, { "session", "main" } };
    bad_pane["codex"] = { { "thread_id", "short77" } };
    auto slash = base("s3", now);
    slash["codex"] = { { "thread_id", "abc/defghij" } };
    home.lease("a.json", pane);
    home.lease("b.json", host);
    home.lease("c.json", bad_pane);
    home.lease("d.json", slash);
    auto hosts = live_follower_hosts_at(home.path(), now, 120);
    // Three sessions come back from four files, since the two s1 leases share a key. The key holds
    // "claude", the trimmed and lowercased form of " Claude ". A negative pane id does not count
    // as a host, but its session is still listed.
    EXPECT_EQ(hosts.size(), 3u);
    EXPECT_EQ(hosts[(SessionKey { "claude", "s1" })], (FollowerHosts { true, true }));
    EXPECT_EQ(hosts[(SessionKey { "claude", "s2" })], (FollowerHosts { false, false }));

    auto threads = codex_threads_at(home.path());
    // The other two thread ids are refused: "short77" has just seven characters and "abc/defghij"
    // contains a slash.
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads[(SessionKey { "claude", "s1" })], (CodexThread { "thread-old", true }));
    // A newer heartbeat takes over once the file changes.
    host["heartbeat_unix"] = now + 10;
    home.lease("b.json", host);
    EXPECT_EQ(codex_threads_at(home.path())[(SessionKey { "claude", "s1" })], (CodexThread { "thread-newer", false }));
}

TEST(AgentLeases, UnreadBacklogAndUnsafeIdentifiers)
{
    Home home;
    std::filesystem::create_directories(home.dir / "acknowledgments" / "lease-1");
    // Marks delivery d1 of lease-1 as read. The path is made of the lease id and the delivery id,
    // which is why ids such as "../x" must not get through.
    palavo::testing::write_file(home.dir / "acknowledgments" / "lease-1" / "d1.json", "{}");
    auto lease = [](std::string lease_id, json pending) {
        return json { { "active", true }, { "heartbeat_unix", now }, { "provider", "codex" }, { "provider_session_id", lease_id },
            { "lease_id", lease_id }, { "pending", pending } };
    };
    home.lease("a.json", lease("lease-1", json::array({
        { { "delivery_id", "d1" }, { "kind", "seal" }, { "emitted_at", "2033-05-18T03:33:10Z" } },
        { { "delivery_id", "d2" }, { "kind", "message" }, { "emitted_at", "2033-05-18T03:33:20.1234+00:00" } },
        { { "delivery_id", "d3" }, { "kind", "other" }, { "emitted_at", "2033-05-18T03:33:00Z" } },
        { { "delivery_id", "d4" }, { "kind", "seal" }, { "emitted_at", "yesterday" } },
        { { "delivery_id", "../../etc/passwd" }, { "kind", "seal" }, { "emitted_at", "2033-05-18T03:30:00Z" } },
    })));
    home.lease("b.json", lease("../x", json::array({ { { "delivery_id", "d1" }, { "kind", "seal" }, { "emitted_at", "2033-05-18T03:33:10Z" } } })));
    auto backlog = unread_backlog_since_at(home.path(), now, 120);
    ASSERT_EQ(backlog.size(), 1u);
    // Only d2 counts: d1 is acknowledged, d3 has another kind, d4 has no readable time and the
    // last id contains slashes. 2033-05-18T03:33:20Z is 2000000000 in Unix time, and the fraction
    // .1234 is cut to milliseconds.
    EXPECT_DOUBLE_EQ(backlog[(SessionKey { "codex", "lease-1" })], 2000000000.123);
}

TEST(AgentLeases, Rfc3339)
{
    EXPECT_EQ(parse_rfc3339("1970-01-01T00:00:01.5Z"), 1.5);
    // One o'clock at an offset of +01:00 is midnight UTC, hence zero. A time without a zone is
    // refused below, as is 29 February in a year that is not a leap year.
    EXPECT_EQ(parse_rfc3339("1970-01-01T01:00:00+01:00"), 0.0);
    EXPECT_FALSE(parse_rfc3339("1970-01-01T00:00:00"));
    EXPECT_FALSE(parse_rfc3339("2023-02-29T00:00:00Z"));
}

TEST(AgentLeases, HomeFromTheEnvironment)
{
    palavo::testing::ScopedEnv home_dir("HOME", "/home/someone");
    {
        palavo::testing::ScopedEnv home("PALAVO_AGENT_BRIDGE_HOME", " ~/bridge ");
        EXPECT_EQ(bridge_home(), "/home/someone/bridge");
    }
    {
        palavo::testing::ScopedEnv home("PALAVO_AGENT_BRIDGE_HOME", "~");
        EXPECT_EQ(bridge_home(), "/home/someone");
    }
}

} // namespace
} // namespace palavo::apple_stt
