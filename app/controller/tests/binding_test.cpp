/*
 * Checks how a digit is resolved to an agent session through the binding file, and which of the
 * bound sessions count as live recipients. Each test builds a throwaway bridge home, writes
 * binding, lease and policy JSON into it, and then asks for one digit or for digit 0, the
 * broadcast. A session must pass both steps: the binding names it, and a lease file stored under
 * the id derived from provider and session vouches for it. The time is passed in as a fixed value,
 * so lease ages are exact and no test depends on the wall clock.
 */
#include <palavo/agent_channel/binding.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/testing/testing.h>

namespace palavo::agent_channel {
namespace {

using palavo::testing::TempDir;
using palavo::testing::write_file;
using nlohmann::json;

// The same instant in two units: this one is passed to the code under test, while `now_secs` dates
// the heartbeats. They must stay equal, or the 120 second limit checked below would shift.
SystemTime const now = from_unix_ms(1'700'000'000'000);
double const now_secs = 1'700'000'000.0;

// A bridge home with a binding, leases and policies written as outside agents write them.
struct Home {
    TempDir dir;
    fs::path home() const { return dir.path() / "bridge"; }
    fs::path binding() const { return binding_path(home()); }
    fs::path main_bus() const { return dir.path() / "bus" / "transcript-events.jsonl"; }

    Home()
    {
        fs::create_directories(home() / "leases");
        fs::create_directories(main_bus().parent_path());
        // The bus has to exist even though it is empty, because `fs::canonical` throws on a
        // missing path and `canonical_bus()` is used by each default lease.
        write_file(main_bus(), "");
    }
    void bind(json bindings) const
    {
        write_file(binding(), json { { "schema", binding_schema }, { "bindings", std::move(bindings) } }.dump());
    }
    static json entry(std::string provider, std::string session, std::string audience = "Claude")
    {
        return { { "audience", audience }, { "provider", provider }, { "provider_session_id", session } };
    }
    // Leases carry the resolved path, which can differ from `main_bus()` when the temporary
    // directory is reached through a symlink.
    std::string canonical_bus() const { return fs::canonical(main_bus()).string(); }
    // A live lease of (provider, session) unless the test changes a key.
    void lease(std::string provider, std::string session, json changes = json::object(), std::optional<std::string> bus = std::nullopt) const
    {
        // The id comes from the arguments and not from `changes`, so a case that alters `lease_id`
        // still writes to the expected file name and only the content disagrees.
        auto const id = lease_id_of(provider, session);
        json value = { { "schema", "palavo.agent-bridge.lease.v1" }, { "active", true }, { "heartbeat_unix", now_secs - 10 },
            { "provider", provider }, { "provider_session_id", session }, { "lease_id", id }, { "bus", bus.value_or(canonical_bus()) } };
        // A merge patch replaces the given keys and removes those set to null, so
        // `{"heartbeat_unix": null}` yields a lease with no heartbeat at all.
        value.merge_patch(changes);
        write_file(home() / "leases" / (id + ".json"), value.dump());
    }
};

TEST(AgentBinding, RefusalsNameTheFileAndTheFault)
{
    Home h;
    auto const path = h.binding().string();
    // No binding file exists yet, so getting the digit message here shows that the range is
    // checked before the file is looked for.
    EXPECT_EQ(resolve_digit(10, h.binding()).error().text(), "agent channel digit must be 0-9");
    EXPECT_EQ(resolve_digit(3, h.binding()).error().text(), "agent channel refused: audience binding file is missing at " + path);
    // Digit 0 reads no file.
    EXPECT_EQ(resolve_digit(0, h.binding())->audience, "*");

    struct Case {
        std::string text;
        std::string detail;
    };
    // The duplicate key case is raw text because a `json` object cannot hold the same key twice.
    // Three blanks as audience count as no name, and 2 << 20 is 2097152 bytes, twice the limit of
    // 1048576.
    std::vector<Case> const cases {
        { json { { "schema", "x" }, { "bindings", json::object() } }.dump(), "schema must be qm.agent-audience-binding.v1, found x" },
        { R"({"schema":"qm.agent-audience-binding.v1","bindings":{"3":{"audience":"a","audience":"b","provider":"p","provider_session_id":"s"}}})",
            "duplicate field `audience`" },
        { json { { "schema", binding_schema }, { "bindings", { { "3", Home::entry("   ", "s") } } } }.dump(),
            "digit 3 must name audience, provider, and provider_session_id" },
        { std::string(2 << 20, ' '), "binding file exceeds 1048576 bytes" },
    };
    for (auto const& c : cases) {
        write_file(h.binding(), c.text);
        auto refused = resolve_digit(3, h.binding());
        ASSERT_FALSE(refused);
        // The refusal type is checked apart from its text, since callers can branch on the type.
        ASSERT_TRUE(std::holds_alternative<ChannelOpenRefusal::BindingMalformed>(refused.error().value)) << c.detail;
        EXPECT_NE(refused.error().text().find("agent channel refused: audience binding file at " + path + " is malformed: "), std::string::npos);
        EXPECT_NE(refused.error().text().find(c.detail), std::string::npos) << refused.error().text();
        // Recipients swallow every failure.
        EXPECT_TRUE(frozen_channel_recipients(3, h.binding(), h.main_bus(), now).empty());
    }

    // A well-formed file replaces the malformed ones, so digit 2 now fails for being unbound and
    // digit 1 resolves.
    h.bind({ { "1", Home::entry("p", "s") } });
    EXPECT_EQ(resolve_digit(2, h.binding()).error().text(), "agent channel refused: digit 2 has no agent session in the audience binding");
    auto target = resolve_digit(1, h.binding());
    ASSERT_TRUE(target);
    EXPECT_EQ(target->provider, "p");
}

TEST(AgentBinding, FifoBindingIsRefusedWithoutBlocking)
{
    Home h;
    // Opening a FIFO for reading normally blocks until a writer appears. None ever does here, so a
    // plain open would hang the test instead of failing it. The path exists, hence malformed and
    // not missing.
    ASSERT_EQ(::mkfifo(h.binding().c_str(), 0600), 0);
    auto refused = resolve_digit(1, h.binding());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(std::holds_alternative<ChannelOpenRefusal::BindingMalformed>(refused.error().value));
}

TEST(AgentRecipients, OnlyLiveLeasesOfTheDigitAreRecipients)
{
    Home h;
    // The provider's capitals and the blanks around the audience are there to be normalised. Keys
    // "10" and "x" get live leases below, so only their keys can keep them out.
    h.bind({ { "1", Home::entry("Claude", "s1", " Ada ") }, { "10", Home::entry("p", "s10") }, { "x", Home::entry("p", "sx") } });
    h.lease("p", "s10");
    h.lease("p", "sx");
    struct Case {
        json changes;
        bool live;
    };
    // The age limit is inclusive: a heartbeat 120 seconds old is live, 121 is stale, and one
    // second in the future is refused too. A heartbeat that is text or absent also makes the lease
    // dead.
    std::vector<Case> const cases {
        { json::object(), true },
        { { { "heartbeat_unix", now_secs - 120 } }, true },
        { { { "heartbeat_unix", now_secs - 121 } }, false },
        { { { "heartbeat_unix", now_secs + 1 } }, false },
        { { { "heartbeat_unix", "soon" } }, false },
        { { { "heartbeat_unix", nullptr } }, false },
        { { { "active", false } }, false },
        { { { "schema", "other" } }, false },
        { { { "lease_id", "0123" } }, false },
    };
    for (auto const& c : cases) {
        // Provider and session stay the same, so each case overwrites the one lease file and
        // nothing carries over from the case before.
        h.lease("claude", "s1", c.changes);
        auto recipients = frozen_channel_recipients(1, h.binding(), h.main_bus(), now);
        ASSERT_EQ(recipients.size(), c.live ? 1u : 0u) << c.changes.dump();
        if (c.live) {
            // The recipient holds the trimmed audience and the lower-case provider, not the
            // spelling of the binding.
            EXPECT_EQ(recipients[0], (Recipient { "1", "Ada", "claude", "s1", lease_id_of("claude", "s1"), h.canonical_bus() }));
        }
    }
    // The last case left a lease with a foreign id, so a live one is written again before the
    // broadcast.
    h.lease("claude", "s1");
    // Keys that are not one digit are never recipients, not even of a broadcast.
    auto all = frozen_channel_recipients(0, h.binding(), h.main_bus(), now);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].channel, "1");

    // A live lease is read up to 16 MiB; one byte more and it counts as empty.
    auto const lease_path = h.home() / "leases" / (lease_id_of("claude", "s1") + ".json");
    // 2 MiB is already over the binding file's limit, which shows that leases have a larger one of
    // their own.
    for (auto [size, live] : { std::pair { std::size_t(2) << 20, true }, { std::size_t(16) << 20, true }, { (std::size_t(16) << 20) + 1, false } }) {
        h.lease("claude", "s1");
        auto text = palavo::testing::read_file(lease_path);
        ASSERT_EQ(text.back(), '}');
        // The blanks go in before the closing brace, so the text stays valid JSON of exactly
        // `size` bytes and only its length can decide the result.
        text.insert(text.size() - 1, std::string(size - text.size(), ' '));
        write_file(lease_path, text);
        EXPECT_EQ(frozen_channel_recipients(1, h.binding(), h.main_bus(), now).size(), live ? 1u : 0u) << size;
    }
    write_file(lease_path, std::string(17 << 20, ' '));
    EXPECT_TRUE(frozen_channel_recipients(1, h.binding(), h.main_bus(), now).empty());
}

TEST(AgentRecipients, BroadcastTakesEachSessionOnceAndHonoursPolicyOff)
{
    Home h;
    // Digits 2 and 5 name the same session. The lower digit wins, so the broadcast lists "First"
    // for it and then digit 7.
    h.bind({ { "2", Home::entry("p", "same", "First") }, { "5", Home::entry("p", "same", "Second") }, { "7", Home::entry("q", "other") } });
    h.lease("p", "same");
    h.lease("q", "other");
    auto all = frozen_channel_recipients(0, h.binding(), h.main_bus(), now);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].audience, "First");
    EXPECT_EQ(all[1].channel, "7");

    auto const bus = h.canonical_bus();
    // The policy file name is derived from the bus as well as the session, so the canonical bus
    // path must be used both here and inside the file.
    auto const policy = h.home() / "runtime" / "broadcast-policy" / (policy_id_of("q", "other", bus) + ".json");
    fs::create_directories(policy.parent_path());
    write_file(policy, json { { "schema", "palavo.broadcast-policy.v1" }, { "provider", "q" }, { "provider_session_id", "other" },
                           { "lease_id", lease_id_of("q", "other") }, { "bus", bus }, { "policy", "off" } }
                           .dump());
    all = frozen_channel_recipients(0, h.binding(), h.main_bus(), now);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].provider, "p");
    // The policy is about broadcasts only.
    EXPECT_EQ(frozen_channel_recipients(7, h.binding(), h.main_bus(), now).size(), 1u);
}

TEST(AgentRecipients, ABusOutsideTheRulesIsNoRecipient)
{
    Home h;
    auto const buses = h.home() / "buses";
    fs::create_directories(buses);
    fs::permissions(buses, fs::perms::owner_all);
    auto const own = buses / "channel-4.jsonl";
    write_file(own, "");
    auto const outside = h.dir.path() / "elsewhere.jsonl";
    write_file(outside, "");
    // The link's name lies in the allowed directory but its target does not, so a check of the
    // unresolved path alone would accept it.
    fs::create_symlink(outside, buses / "channel-5.jsonl");
    auto with_bus = [](json entry, fs::path const& bus) {
        entry["bus"] = bus.string();
        return entry;
    };
    h.bind({ { "4", with_bus(Home::entry("p", "a"), own) }, { "5", with_bus(Home::entry("p", "b"), buses / "channel-5.jsonl") },
        { "6", with_bus(Home::entry("p", "c"), outside) } });
    // Each lease names the resolved bus of its binding, so digits 5 and 6 drop out because of
    // where the bus lies and not because lease and binding disagree.
    h.lease("p", "a", json::object(), fs::canonical(own).string());
    h.lease("p", "b", json::object(), fs::canonical(outside).string());
    h.lease("p", "c", json::object(), fs::canonical(outside).string());
    auto all = frozen_channel_recipients(0, h.binding(), h.main_bus(), now);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].channel, "4");
    EXPECT_EQ(all[0].bus, fs::canonical(own).string());
}

TEST(AgentRecipients, LeaseIdIsTheDigestOfTheNormalisedSession)
{
    // sha256("claude\0s1")[..32]: the case and blanks of the provider do not matter.
    EXPECT_EQ(lease_id_of(" Claude ", " s1 "), lease_id_of("claude", "s1"));
    EXPECT_EQ(lease_id_of("claude", "s1").size(), 32u);
    // The session id loses surrounding blanks but keeps its case: "s1" and "S1" are two sessions.
    EXPECT_NE(lease_id_of("claude", "s1"), lease_id_of("claude", "S1"));
    EXPECT_EQ(policy_id_of("p", "s", "/b").size(), 24u);
}

} // namespace
} // namespace palavo::agent_channel
