/*
 * Builds agent bridge roots in temporary folders and runs search_bus_conversations over them. An
 * archive file names a conversation by provider and session and points to a bus, a file of JSON
 * lines; the search gathers the rows that belong to that owner into searchable text and a last
 * activity time. The fixture's helpers write archives and rows whose lease ids agree, so a test
 * can spoil one detail at a time. Bad archives and rows raise error_count and clear `complete`
 * while the other hits are still returned; a root that cannot be used at all is an error instead.
 */
#include <palavo/agent/bus_search.h>
#include <palavo/base/crypto.h>
#include <palavo/testing/testing.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_test_names.h"

namespace palavo::agent {
namespace {

using nlohmann::json;

void write_text(fs::path const& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// Recomputes the lease id that an archive must carry: SHA-256 over the lowercased provider, a NUL
// and the session, cut to 16 bytes, which gives 32 hex digits. The NUL keeps the pairs ("ab", "c")
// and ("a", "bc") apart.
std::string lease_of(std::string const& provider, std::string const& session)
{
    auto lowered = provider;
    // The cast matters because std::tolower is undefined for negative values, and a plain char may
    // be negative.
    for (auto& c : lowered)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    auto digest = sha256(lowered + std::string(1, '\0') + session);
    return to_hex(std::string_view(reinterpret_cast<char const*>(digest.data()), 16));
}

// The id a hit is expected to have. It keeps the provider's case, so "Claude" stays as written
// here although its lease is computed from "claude". The NULs are built with std::string(1, '\0')
// because a "\0" literal would be taken as an empty C string.
std::string conversation(std::string const& provider, std::string const& session)
{
    return provider + std::string(1, '\0') + session + std::string(1, '\0') + lease_of(provider, session);
}

// The same four fields serve as the base of an archive, the author fields of a reply and an entry
// in a recipient list, which is how rows and archives come to match.
json owner(std::string const& provider, std::string const& session, std::string channel = "1")
{
    return { { "provider", provider }, { "provider_session_id", session }, { "lease_id", lease_of(provider, session) }, { "channel", channel } };
}

struct BusRoot : ::testing::Test {
    TempDir root;
    fs::path archives = root / "archives";
    fs::path buses = root / "buses";

    BusRoot()
    {
        fs::create_directories(archives);
        fs::create_directories(buses);
    }

    // An archive of the conversation; `edit` may change it before it is written.
    void archive(std::string const& provider, std::string const& session, std::string const& bus, std::string channel = "1",
        std::function<void(json&, std::string&)> const& edit = {})
    {
        json value = owner(provider, session, channel);
        value["schema"] = "palavo.agent-archive.v1";
        value["released"] = true;
        value["bus"] = (buses / bus).string();
        value["time"] = "2026-12-01T00:00:00Z";
        value["name"] = provider + " agent";
        auto name = lease_of(provider, session) + "-" + channel + ".json";
        // Runs after the file name is derived from lease and channel. An edit that changes
        // `lease_id` therefore has to change `name` too if the two are meant to agree.
        if (edit)
            edit(value, name);
        write_text(archives / name, value.dump());
    }

    // Writes one row per line, then `extra` as it is, for lines that a JSON dump could not
    // produce.
    void bus(std::string const& name, std::vector<json> const& rows, std::string extra = {})
    {
        std::string text;
        for (auto const& row : rows)
            text += row.dump() + "\n";
        write_text(buses / name, text + extra);
    }

    // Takes the owner by value and adds the reply's fields to it, so a reply names its owner at
    // the top level, while an utterance lists its owners under `recipients`.
    static json reply(json who, std::string id, std::string text, std::string time)
    {
        who["schema"] = "palavo.agent-reply.v1";
        who["reply_id"] = id;
        who["text"] = text;
        who["emitted_at"] = time;
        return who;
    }

    // The session and utterance id together name one utterance, and `sequence` orders its
    // versions.
    static json utterance(std::string session, json id, std::uint64_t sequence, std::string text, std::string time, json recipients)
    {
        return { { "schema", "palavo.transcript.v1" }, { "session_id", session }, { "audience", "agents" }, { "utterance_id", id },
            { "sequence", sequence }, { "text", text }, { "emitted_at", time }, { "recipients", recipients } };
    }

    BusConversationSearchResponse search(std::string_view query) { return MUST(search_bus_conversations(root.path(), query)); }
};

TEST(BusSearch, RootWithoutArchivesIsEmptyAndComplete)
{
    TempDir root;
    auto response = MUST(search_bus_conversations(root.path(), "x"));
    EXPECT_TRUE(response.results.empty());
    EXPECT_TRUE(response.complete);
    EXPECT_EQ(response.error_count, 0u);
    // Unlike an absent `archives` folder, which means there is nothing to search, a root that is
    // absent or is a file makes the whole search fail.
    EXPECT_THAT(search_bus_conversations(root / "missing", "x").error().message(),
        ::testing::StartsWith("Agent bridge root is not a readable directory: "));
    write_text(root / "file", "x");
    EXPECT_THAT(search_bus_conversations(root / "file", "x").error().message(), ::testing::StartsWith("Agent bridge root is not a directory: "));
    // The same root that was accepted above is refused once `archives` exists but is a file.
    write_text(root / "archives", "x");
    EXPECT_THAT(search_bus_conversations(root.path(), "x").error().message(),
        ::testing::StartsWith("Agent bridge archives path is not a directory: "));
}

TEST_F(BusRoot, ArchivesAreVerified)
{
    bus("main.jsonl", {});
    struct Case {
        std::string name;
        std::function<void(json&, std::string&)> edit;
        std::uint32_t errors;
        std::string channel { "1" };
    };
    // Archives are left out in two ways. One that is not released or has another schema is passed
    // over without an error; one that claims the known schema but contradicts itself counts as one
    // error. The path with `..` leads to the very file the accepted case uses, so it is refused
    // for its form and not for where it ends.
    std::vector<Case> cases {
        { "accepted", {}, 0 },
        { "not released", [](json& v, std::string&) { v["released"] = false; }, 0 },
        { "other schema", [](json& v, std::string&) { v["schema"] = "palavo.agent-archive.v2"; }, 0 },
        { "wrong file name", [](json&, std::string& name) { name = "a" + name; }, 1 },
        { "wrong lease digest", [](json& v, std::string& name) {
             // Lease and file name are changed together so that they still agree, which leaves
             // only the digest of provider and session to expose the archive.
             v["lease_id"] = std::string(32, 'a');
             name = std::string(32, 'a') + "-1.json";
         }, 1 },
        { "channel 0", {}, 1, "0" },
        { "channel 10", {}, 1, "10" },
        { "bus outside the root", [](json& v, std::string&) { v["bus"] = "/etc/passwd"; }, 1 },
        { "relative bus", [](json& v, std::string&) { v["bus"] = "buses/main.jsonl"; }, 1 },
        { "bus with ..", [&](json& v, std::string&) { v["bus"] = (buses / ".." / "buses" / "main.jsonl").string(); }, 1 },
        { "64 KiB read", [](json& v, std::string&) { v["pad"] = std::string(65536 - 500, ' '); }, 0 },
        { "over 64 KiB", [](json& v, std::string&) { v["pad"] = std::string(65537, ' '); }, 1 },
    };
    for (auto const& c : cases) {
        // Each case needs an empty folder, or the archives of earlier cases would add to its
        // counts.
        fs::remove_all(archives);
        fs::create_directories(archives);
        archive("codex", "s-" + c.name, "main.jsonl", c.channel, [&](json& v, std::string& name) {
            if (c.name == "64 KiB read") {
                // Pad to exactly 65,536 bytes.
                v["pad"] = "";
                // Measured with an empty pad. A space takes one byte in a JSON string, so adding
                // the difference brings the file to the limit exactly, the largest size still
                // read.
                auto size = v.dump().size();
                v["pad"] = std::string(65536 - size, ' ');
                ASSERT_EQ(v.dump().size(), 65536u);
            } else if (c.edit) {
                c.edit(v, name);
            }
        });
        auto response = search("");
        EXPECT_EQ(response.error_count, c.errors) << c.name;
        EXPECT_EQ(response.complete, c.errors == 0) << c.name;
        bool accepted = c.name == "accepted" || c.name == "64 KiB read";
        EXPECT_EQ(response.results.size(), accepted ? 1u : 0u) << c.name;
    }
}

TEST_F(BusRoot, ConversationsAreRebuiltFromTheirBus)
{
    auto alice = owner("codex", "s-a");
    auto bob = owner("Claude", "s-b", "2");
    // Utterance 7 has its sequence 3 ahead of sequence 2 and utterance 8 has them in rising order,
    // so the tests below tell "highest sequence wins" from "last row wins" and from "first row
    // wins".
    bus("main.jsonl",
        {
            reply(alice, "r1", "We will Deploy the service", "2026-12-10T10:00:00Z"),
            reply(bob, "r1", "stolen reply", "2026-12-10T10:00:00Z"), // another owner's reply id: ignored
            { { "schema", "palavo.agent-user-message.v1" }, { "kind", "agent_user_message" }, { "message_id", std::string(24, 'a') },
                { "text", "check staging first" }, { "audience", "agents" }, { "recipients", json::array({ alice }) },
                { "emitted_at", "2026-12-11T09:00:00Z" } },
            utterance("sess", 7, 3, "third version", "2026-12-09T00:00:00Z", json::array({ bob })),
            utterance("sess", 7, 2, "second version", "2026-12-09T00:00:00Z", json::array({ bob })),
            utterance("sess", 8, 2, "early words", "2026-12-09T00:00:00Z", json::array({ bob })),
            utterance("sess", 8, 3, "later words", "2026-12-09T00:00:00Z", json::array({ bob })),
            { { "no_schema", true } },
        },
        "[1,2]\nnot json\n\n");
    archive("codex", "s-a", "main.jsonl");
    archive("Claude", "s-b", "main.jsonl", "2");
    // These two conversations own no rows, and their archives give no usable time, so they are
    // found with an empty last activity and without an error.
    archive("gemini", "s-c", "main.jsonl", "3", [](json& v, std::string&) { v["time"] = "not a time"; });
    archive("aider", "s-d", "main.jsonl", "4", [](json& v, std::string&) { v.erase("time"); });

    auto all = search("");
    // Four archives share this bus, yet its two bad rows count twice in all and not once per
    // archive. The blank line and the object without a schema add nothing.
    EXPECT_EQ(all.error_count, 2u) << "an array row and a non-JSON row";
    ASSERT_EQ(all.results.size(), 4u);
    EXPECT_EQ(all.results[0], (BusConversationSearchHit { conversation("codex", "s-a"), "2026-12-11T09:00:00Z" }));
    // The time comes from the utterances of 9 December. Had the reply with the taken id been
    // credited to this owner, it would read 10 December.
    EXPECT_EQ(all.results[1], (BusConversationSearchHit { conversation("Claude", "s-b"), "2026-12-09T00:00:00Z" }));
    // Undated hits come last, ordered by id.
    EXPECT_EQ(all.results[2].conversation_id, conversation("aider", "s-d"));
    EXPECT_EQ(all.results[3].conversation_id, conversation("gemini", "s-c"));
    EXPECT_EQ(all.results[3].last_activity, "");

    auto ids = [](BusConversationSearchResponse const& r) {
        std::vector<std::string> out;
        for (auto const& hit : r.results)
            out.push_back(hit.conversation_id);
        return out;
    };
    // Words are compared without case and split at runs of spaces, and each may come from a
    // different row: "deploy" is in the reply, "staging" in the user message.
    EXPECT_EQ(ids(search("Deploy   STAGING")), (std::vector<std::string> { conversation("codex", "s-a") }));
    EXPECT_EQ(ids(search("third later")), (std::vector<std::string> { conversation("Claude", "s-b") }));
    // Text of a superseded version is no longer searchable, whichever order the versions were
    // written in.
    EXPECT_TRUE(search("second").results.empty());
    EXPECT_TRUE(search("early").results.empty());
    EXPECT_TRUE(search("stolen").results.empty());
    EXPECT_EQ(ids(search("claude agent")), (std::vector<std::string> { conversation("Claude", "s-b") })) << "the label is searched";
}

TEST_F(BusRoot, AnOverlongLineCountsOneErrorAndTheRestIsRead)
{
    auto alice = owner("codex", "s-a");
    std::string text = reply(alice, "r0", "before", "2026-12-10T10:00:00Z").dump() + "\n";
    // The pad alone is 2 << 20 = 2,097,152 bytes. The line ends properly, so reading can resume at
    // the next one.
    text += "{\"schema\":\"x\",\"pad\":\"" + std::string(2 << 20, 'p') + "\"}\n";
    text += reply(alice, "r1", "after the long line", "2026-12-10T11:00:00Z").dump() + "\n";
    text += "{\"schema\": \"palavo.agent-reply.v1\", \"reply_id\": \"half"; // a half-written last line
    write_text(buses / "main.jsonl", text);
    archive("codex", "s-a", "main.jsonl");
    // Needs a word from each side of the long line, so a hit proves that reading went on past it.
    auto response = search("before after");
    // One error for the long line and one for the unfinished last line.
    EXPECT_EQ(response.error_count, 2u);
    EXPECT_FALSE(response.complete);
    ASSERT_EQ(response.results.size(), 1u);
    EXPECT_EQ(response.results[0].last_activity, "2026-12-10T11:00:00Z");
}

TEST_F(BusRoot, EvidenceOfAnAgentChannelKeepsItsFirstKnownTime)
{
    auto alice = owner("codex", "s-a");
    // The sample range moves with the revision, 20 to 25 for revision 2 and 50 to 55 for revision
    // 5, so the revisions of a channel message are joined by their session and not by equal
    // samples.
    auto evidence = [&](std::string session, std::uint64_t revision, std::string text, std::string time) {
        return json { { "schema", "palavo.transcript-evidence.v1" }, { "session_id", session }, { "audience", "agents" },
            { "occurrence_session_id", "occ" }, { "capture_epoch", 1 }, { "sample_start", revision * 10 }, { "sample_end", revision * 10 + 5 },
            { "reducer_revision", revision }, { "rendered_text", text }, { "emitted_at", time } };
    };
    // Evidence rows carry no recipients; the channel-recipients rows tie both sessions to the
    // owner. The revisions arrive as 2, 5, 4, so revision 5 must win although revision 4 comes
    // later both in the file and by its time.
    bus("main.jsonl",
        {
            { { "schema", "palavo.channel-recipients.v1" }, { "session_id", "agent-channel-3-x" }, { "recipients", json::array({ alice }) } },
            { { "schema", "palavo.channel-recipients.v1" }, { "session_id", "plain" }, { "recipients", json::array({ alice }) } },
            { { "schema", "palavo.channel-session.v1" }, { "state", "open" }, { "session_id", "agent-channel-3-x" },
                { "opened_at", "2026-12-05T08:00:00Z" } },
            // One channel message, revised: the later revision's text, the session's opening time.
            evidence("agent-channel-3-x", 2, "draft words", "2026-12-06T00:00:00Z"),
            evidence("agent-channel-3-x", 5, "final words", "2026-12-07T00:00:00Z"),
            evidence("agent-channel-3-x", 4, "stale words", "2026-12-08T00:00:00Z"),
            // Evidence of an ordinary session: one utterance per occurrence, timed by its row.
            evidence("plain", 1, "plain words", "2026-12-04T00:00:00Z"),
            { { "schema", "palavo.transcript-evidence.v1" }, { "session_id", "plain" }, { "audience", "agents" }, { "rendered_text", "no occurrence" } },
            { { "schema", "palavo.transcript.v1" }, { "status", "session_ended" }, { "session_id", "plain" }, { "audience", "agents" },
                { "utterance_id", "u" }, { "text", "ended words" } },
        });
    archive("codex", "s-a", "main.jsonl");
    auto response = search("final plain");
    ASSERT_EQ(response.results.size(), 1u);
    // The channel message counts from the session's opening on 5 December, not from its revisions
    // of 6 to 8 December, and that is later than the plain evidence of 4 December.
    EXPECT_EQ(response.results[0].last_activity, "2026-12-05T08:00:00Z");
    EXPECT_TRUE(search("draft").results.empty());
    EXPECT_TRUE(search("stale").results.empty());
    // A row without the occurrence fields adds no text, and neither does a row that only reports
    // the end of a session.
    EXPECT_TRUE(search("occurrence").results.empty());
    EXPECT_TRUE(search("ended").results.empty());
}

TEST(BusSearchHelpers, KeysAndTimes)
{
    // Times are compared as instants but returned as written: midnight of 2 December at +02:00 is
    // 22:00 UTC on 1 December, still later than the first. A readable time beats an unreadable
    // one, and when neither can be read the second is returned.
    EXPECT_EQ(prefer_later("2026-12-01T00:00:00Z", "2026-12-02T00:00:00+02:00"), "2026-12-02T00:00:00+02:00");
    EXPECT_EQ(prefer_later("2026-12-03T00:00:00Z", "x"), "2026-12-03T00:00:00Z");
    EXPECT_EQ(prefer_later("x", ""), "");
    EXPECT_EQ(prefer_later("2026-12-01T00:00:00Z", "2026-12-01T01:00:00+01:00"), "2026-12-01T01:00:00+01:00") << "b on a tie";
    EXPECT_TRUE(channel_message_key("agent-channel-3-x"));
    EXPECT_TRUE(channel_message_key("agent--channel-12"));
    // A number has to follow `channel-` directly; what comes after the number is optional.
    EXPECT_FALSE(channel_message_key("agent-channel-x3"));
    EXPECT_FALSE(channel_message_key("agent-channel"));
    EXPECT_EQ(bus_identity({ "a", "b" }).size(), 24u);
    // The parts are kept apart in the hash, so two parts do not collide with their concatenation.
    EXPECT_NE(bus_identity({ "a", "b" }), bus_identity({ "ab" }));
}

} // namespace
} // namespace palavo::agent
