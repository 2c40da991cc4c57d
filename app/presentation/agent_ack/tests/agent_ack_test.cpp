/*
 * Runs scans over throwaway bridge homes and checks the returned counts, the ack rows on the bus
 * and the saved cursor. Most tests build a Home, change its leases, markers or bus, call run(),
 * and then read the results back from disk through acks_in() and cursor(). Later runs in a test go
 * on from the cursor file and bus that the earlier ones left, so the order of the steps matters.
 * Home also holds the duck and both clocks, so time moves only when a test moves it.
 */
#include <palavo/presentation/agent_ack.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/audio/ducking.h>
#include <palavo/base/fs.h>
#include <palavo/presentation/bus_chunks_json.h>
#include <palavo/testing/testing.h>

#include "../../bus/tests/logical_rows.h"

namespace palavo::presentation::agent_ack {
namespace {

using Json = nlohmann::json;

// The wall time that Home::run() gives to scan. Because it is fixed, `emitted_at` can be compared
// exactly, and ages such as now_ms - 10000 come out the same however slowly the test runs.
constexpr std::int64_t now_ms = 1797500000000;
// Both ids are 24 lower-case hex digits, the form is_delivery_id() takes. A shorter or upper-case
// id would make a marker fail for its name rather than for what the test is about.
std::string const id_a = "aaaaaaaaaaaaaaaaaaaaaaaa";
std::string const id_b = "0123456789abcdef01234567";

// The line feed is part of the row, so rows can be joined with + and appended as separate lines.
std::string seal_row(std::string const& id) { return Json { { "kind", "seal" }, { "delivery_id", id } }.dump() + "\n"; }

// Replaces the path with a new file instead of changing the old one; append_file() keeps the same
// file. A failed ASSERT here ends only this helper: the failure is recorded, but the calling test
// goes on.
void write_file(fs::path const& path, std::string const& text, unsigned mode = 0600)
{
    fs::create_directories(path.parent_path());
    fs::remove(path);
    ASSERT_TRUE(write_new_file(path, text, mode));
}

// There is no O_CREAT, so a missing bus fails the assertion instead of being made by accident.
// O_APPEND leaves the rows before the cursor's mark untouched.
void append_file(fs::path const& path, std::string const& text)
{
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(write_all(fd.get(), text));
}

// The logical rows of a bus, across its generations.
std::vector<Json> bus_rows(fs::path const& bus) { return testing::logical_rows<Json>(bus); }

// The status row that Home writes has no `kind`, so value() gives "" for it and it is passed over.
std::vector<Json> acks_in(fs::path const& bus)
{
    std::vector<Json> acks;
    for (auto& row : bus_rows(bus))
        if (row.value("kind", "") == "agent_ack")
            acks.push_back(row);
    return acks;
}

// A bridge home with one lease ("lease-1" of claude) and a main bus.
struct Home {
    ::palavo::testing::TempDir dir;
    // `home` and `bus` are built from `dir`, so `dir` has to stay declared above them: members are
    // initialised in declaration order. The lambda in `duck` holds `this`, so a Home must stay
    // where it was made; a copy's duck would read the clock of the first object.
    fs::path home { dir.path() / "bridge" };
    fs::path bus { dir.path() / "state" / "transcript-events.jsonl" };
    audio::SpeechDuck duck { [this] { return duck_ms; } };
    // The duck's own clock, apart from the wall time in clock_ms. A test moves it by hand to tell
    // a second duck from the first.
    std::uint64_t duck_ms { 1000 };
    std::int64_t clock_ms { now_ms };

    // The permissions are set outright so that the umask of the test run has no say: a home,
    // "leases" or "acknowledgments" that the group may write is refused by the scan. The bus
    // starts with a row that is neither a seal nor an ack.
    Home()
    {
        for (auto const& directory : { home, home / "leases", home / "acknowledgments" }) {
            fs::create_directories(directory);
            fs::permissions(directory, fs::perms::owner_all);
        }
        write_lease("lease-1", Json::object());
        write_file(bus, "{\"status\":\"session_started\"}\n");
    }
    // Keys in `extra` win over the defaults and the rest stay. Passing only a `bus` gives a lease
    // with that bus and still the provider, session and empty `pending` list.
    void write_lease(std::string const& id, Json extra)
    {
        Json lease { { "schema", "palavo.agent-bridge.lease.v1" }, { "lease_id", id }, { "provider", "claude" },
            { "provider_session_id", "ps-1" }, { "pending", Json::array() } };
        lease.update(extra);
        write_file(home / "leases" / (id + ".json"), lease.dump());
    }
    // The recipient names a bus only when one is given, since a bus that the lease does not name
    // makes the marker unmatched. Json::array() makes sure that the single recipient ends up
    // inside a list.
    Json marker(std::string const& id, std::string const& lease_id = "lease-1", std::optional<fs::path> bus = std::nullopt) const
    {
        Json recipient { { "provider", "claude" }, { "provider_session_id", "ps-1" }, { "lease_id", lease_id }, { "channel", 3 },
            { "name", "claude" } };
        if (bus)
            recipient["bus"] = bus->string();
        return { { "delivery_id", id }, { "kind", "seal" }, { "recipients", Json::array({ recipient }) } };
    }
    // Here `lease_id` only picks the directory. It has to be the same id that was given to
    // marker(), or the recipient will name another lease than the one the file lies under.
    void write_marker(std::string const& id, Json const& marker, std::string const& lease_id = "lease-1")
    {
        write_file(home / "acknowledgments" / lease_id / (id + ".json"), marker.dump());
    }
    // The same duck is passed each time, so its until_ms() carries over from one run to the next
    // within a test.
    Result<ScanCounts> run()
    {
        return scan(home, bus, { .duck = &duck, .clock = [this] { return from_unix_ms(clock_ms); } });
    }
    Cursor cursor() const { return Cursor::from_json(read_file_bounded(cursor_path(home), 1 << 24).value()).value(); }
};

TEST(AgentAck, IdsHashesAndNames)
{
    struct Case {
        std::string text;
        bool delivery;
        bool lease;
    };
    // A lease id is looser than a delivery id: upper case, "_" and "-" pass, up to 128 characters.
    // It becomes a directory name under "acknowledgments", so a text like "../x" must not pass.
    // The third and fourth rows fail as delivery ids for different reasons: one has 23 digits, the
    // other has 24 characters but ends in "g".
    Case const cases[] = {
        { id_b, true, true },
        { "0123456789ABCDEF01234567", false, true }, // upper case is no delivery id
        { "0123456789abcdef0123456", false, true },
        { "0123456789abcdef0123456g", false, true },
        { "lease_1-A", false, true },
        { "", false, false },
        { std::string(128, 'x'), false, true },
        { std::string(129, 'x'), false, false },
        { "../x", false, false },
        { "a b", false, false },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(is_delivery_id(c.text), c.delivery) << c.text;
        EXPECT_EQ(safe_lease_id(c.text), c.lease) << c.text;
    }
    EXPECT_EQ(marker_delivery_id("/x/" + id_b + ".json"), id_b);
    EXPECT_EQ(marker_delivery_id("/x/" + id_b + ".json.tmp"), std::nullopt);
    EXPECT_EQ(marker_delivery_id("/x/" + id_b), std::nullopt);

    // SipHash-1-3 with zero keys over the little-endian length, then the bytes.
    std::string prefixed(8, '\0');
    // The length 3 as eight little-endian bytes is one byte of 3 and seven of 0, so setting the
    // first byte is enough. A text of 256 bytes or more would need the second byte too.
    prefixed[0] = 3;
    EXPECT_EQ(hash_bytes("abc"), siphash13(prefixed + "abc"));
    EXPECT_EQ(hash_bytes(""), siphash13(std::string(8, '\0')));
    EXPECT_NE(hash_bytes("abc"), hash_bytes("abd"));
}

TEST(AgentAck, ChannelSessionLine)
{
    ChannelSession session;
    session.opened_at = from_unix_ms(now_ms - 1500);
    session.state = "open";
    session.reason = "hotkey";
    session.channel = "3";
    session.agent = "claude";
    session.autoseal_secs = 90;
    session.utterance_silence_secs = 0.8f;
    session.provider = "claude";
    auto const line = channel_session_line(session, from_unix_ms(now_ms));
    EXPECT_TRUE(line.starts_with(R"({"agent":"claude","autoseal_secs":90,"channel":"3","emitted_at":)")) << line; // sorted keys
    auto row = Json::parse(line);
    EXPECT_EQ(row.at("emitted_at"), format_rfc3339_us(from_unix_ms(now_ms)));
    EXPECT_EQ(row.at("opened_at"), format_rfc3339_us(from_unix_ms(now_ms - 1500)));
    EXPECT_EQ(row.at("loud"), true);
    // Widened to a double, 0.8f would print as 0.800000011920929. The closing brace in the pattern
    // also shows that this is the last key of the row.
    EXPECT_NE(line.find("\"utterance_silence_secs\":0.8}"), std::string::npos); // the f32's own digits
    // The session ids were not set above, so their keys must be absent, not null.
    EXPECT_FALSE(row.contains("session_id"));
    EXPECT_FALSE(row.contains("provider_session_id"));
    session.state = "closed";
    EXPECT_EQ(Json::parse(channel_session_line(session, from_unix_ms(now_ms))).at("loud"), false);
}

TEST(AgentAck, AMarkerIsAcknowledgedOnceItsSealIsOnTheBus)
{
    Home h;
    h.write_marker(id_a, h.marker(id_a));
    auto counts = h.run();
    ASSERT_TRUE(counts) << counts.error().to_string();
    // The first count is the acknowledged markers, the second those without proof. A marker that
    // comes before its seal is not lost: it counts as {0, 1} now and as {1, 0} once the seal row
    // is appended.
    EXPECT_EQ(*counts, (ScanCounts { 0, 1 })); // no seal yet
    EXPECT_TRUE(acks_in(h.bus).empty());

    append_file(h.bus, seal_row(id_a));
    EXPECT_EQ(h.run().value(), (ScanCounts { 1, 0 }));
    auto acks = acks_in(h.bus);
    ASSERT_EQ(acks.size(), 1u);
    // The whole row is compared, so an extra key fails as well. The channel is the number 3 in the
    // marker but the string "3" in the ack.
    EXPECT_EQ(acks[0], (Json { { "schema", "palavo.agent-ack.v1" }, { "kind", "agent_ack" }, { "channel", "3" },
                           { "delivery_id", id_a }, { "agent", "claude" }, { "provider", "claude" },
                           { "provider_session_id", "ps-1" }, { "lease_id", "lease-1" },
                           { "emitted_at", format_rfc3339_us(from_unix_ms(now_ms)) } }));
    auto cursor = h.cursor();
    EXPECT_EQ(cursor.emitted, std::vector<std::string> { id_a });
    // An acknowledged id is kept in `emitted` and no longer in `known_seals`.
    EXPECT_TRUE(cursor.known_seals.empty());
    EXPECT_EQ(cursor.proof_epoch, 1u);

    // Nothing new: no second row, and the cursor's own ack row keeps it emitted.
    EXPECT_EQ(h.run().value(), (ScanCounts { 0, 0 }));
    // With the cursor gone, the bus is the only record that the marker was answered. This run must
    // also write a new cursor, which the stat() calls below look at.
    fs::remove(cursor_path(h.home));
    h.write_marker(id_a, h.marker(id_a)); // touched again
    EXPECT_EQ(h.run().value(), (ScanCounts { 0, 0 })); // the ack row on the bus says it is done
    EXPECT_EQ(acks_in(h.bus).size(), 1u);

    // The cursor: 0600 in a 0700 "runtime", pretty JSON with a final line feed.
    struct stat st {};
    ASSERT_EQ(::stat(cursor_path(h.home).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((h.home / "runtime").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    auto const text = read_file_bounded(cursor_path(h.home), 1 << 20).value();
    EXPECT_TRUE(text.ends_with("}\n"));
    EXPECT_NE(text.find("\n  \"ack_dir_marks\""), std::string::npos);
}

// A marker turned into an agent user message of `source` ("typed" or "voice").
void as_user_message(Json& marker, std::string_view source)
{
    // Only the kind and the message fields change; `delivery_id` and the recipients stay as they
    // were. Both message ids are id_b while the seal on the bus is for id_a, so the typed case
    // matches by `delivery_id` and not by a message id.
    marker["kind"] = "message";
    marker["producer_schema"] = "palavo.agent-user-message.v1";
    marker["source"] = source;
    marker["message_id"] = id_b;
    marker["source_event_id"] = id_b;
}

TEST(AgentAck, MarkersThatDoNotProveTheDeliveryAreUnmatched)
{
    struct Case {
        char const* name;
        std::function<void(Json&)> change;
        bool binding;
        bool acknowledged;
    };
    // Each case starts from a marker that would be acknowledged and changes one thing. The seal
    // for id_a is already on the bus, so an unmatched result comes from the marker's content and
    // not from a missing seal.
    Case const cases[] = {
        { "as made", [](Json&) {}, false, true },
        { "another delivery id", [](Json& m) { m["delivery_id"] = id_b; }, false, false },
        { "another lease", [](Json& m) { m["recipients"][0]["lease_id"] = "lease-2"; }, false, false },
        { "a bus the lease does not name", [](Json& m) { m["recipients"][0]["bus"] = "/tmp/x.jsonl"; }, false, false },
        { "an unknown kind", [](Json& m) { m["kind"] = "reply"; }, false, false },
        { "inside an envelope", [](Json& m) { m = Json { { "envelope", m } }; }, false, true },
        { "a typed message", [](Json& m) { as_user_message(m, "typed"); }, false, true },
        { "a spoken message", [](Json& m) { as_user_message(m, "voice"); }, false, false },
        { "no channel, no binding", [](Json& m) { m["recipients"][0].erase("channel"); }, false, false },
        { "no channel, a binding", [](Json& m) { m["recipients"][0].erase("channel"); }, true, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Home h;
        append_file(h.bus, seal_row(id_a));
        auto marker = h.marker(id_a);
        c.change(marker);
        h.write_marker(id_a, marker);
        // Both bindings carry the marker's session, so the session alone does not settle the
        // channel. The ack must take "7", whose audience is the recipient's name once the spaces
        // around it are dropped.
        if (c.binding)
            write_file(h.home / "qm.agent-audience-binding.v1.json",
                R"({"schema":"qm.agent-audience-binding.v1","bindings":{"0":{"audience":"zero","provider_session_id":"ps-1"},)"
                R"("7":{"audience":" claude ","provider_session_id":"ps-1"}}})");
        auto counts = h.run();
        ASSERT_TRUE(counts) << counts.error().to_string();
        EXPECT_EQ(*counts, (ScanCounts { c.acknowledged ? 1u : 0u, c.acknowledged ? 0u : 1u }));
        if (c.binding) {
            auto acks = acks_in(h.bus);
            ASSERT_EQ(acks.size(), 1u);
            EXPECT_EQ(acks[0].at("channel"), "7");
            EXPECT_EQ(acks[0].at("agent"), "claude");
        }
    }
}

TEST(AgentAck, BusMarksFollowAppendsAndRereadRewrittenBuses)
{
    // The two first lines differ in one letter but have the same length, 29 bytes, and a seal row
    // has 57. A bus of 86 bytes therefore stays at 86 when its first line changes, so its size
    // cannot give the change away.
    std::string const first = "{\"status\":\"session_started\"}\n";
    std::string const other_first = "{\"status\":\"session_startes\"}\n";
    std::string const id_c = "cccccccccccccccccccccccc";
    std::string const id_d = "dddddddddddddddddddddddd";
    // Writes from the first byte of the same file without cutting it. The texts used here are as
    // long as what they replace, or the file was emptied first, so no old tail is left behind.
    auto overwrite = [](fs::path const& bus, std::string const& text) {
        UniqueFd fd(::open(bus.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        ASSERT_TRUE(write_all(fd.get(), text));
    };
    struct Case {
        char const* name;
        std::function<void(fs::path const&)> rewrite;
        std::vector<std::string> known;
    };
    Case const cases[] = {
        // The same file with the same first line: only what follows the mark is read
        // (the seal rewritten before it is not seen).
        { "appended",
            [&](auto const& bus) {
                overwrite(bus, first + seal_row(id_c));
                append_file(bus, seal_row(id_d));
            },
            { id_a, id_d } },
        { "first line changed", [&](auto const& bus) { overwrite(bus, other_first + seal_row(id_c)); }, { id_a, id_c } },
        { "truncated",
            [&](auto const& bus) {
                ASSERT_EQ(::truncate(bus.c_str(), 0), 0);
                overwrite(bus, seal_row(id_c));
            },
            { id_a, id_c } },
        { "rotated",
            [&](auto const& bus) {
                // The new file has the same first line and the same 86 bytes as the old one. Only
                // its being another file shows that the bus must be read from the start.
                auto const fresh = bus.string() + ".new";
                ASSERT_TRUE(write_new_file(fresh, first + seal_row(id_c), 0600));
                fs::rename(fresh, bus);
            },
            { id_a, id_c } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Home h;
        write_file(h.bus, first + seal_row(id_a));
        ASSERT_TRUE(h.run());
        EXPECT_EQ(h.cursor().known_seals, std::vector<std::string> { id_a });
        c.rewrite(h.bus);
        ASSERT_TRUE(h.run());
        auto const cursor = h.cursor();
        // id_a stays known in all four cases, even where its row is no longer on the bus: reading
        // a bus again adds seals and does not forget earlier ones.
        EXPECT_EQ(cursor.known_seals, c.known);
        // The mark ends at the end of the bus as it is now: 86 + 57 = 143 after the append, 57
        // after the truncation, and 86 in the other two cases.
        EXPECT_EQ(cursor.bus_marks.at(h.bus.string()).offset, fs::file_size(h.bus));
        auto const epoch = cursor.proof_epoch;
        auto const text = read_file_bounded(cursor_path(h.home), 1 << 20).value();
        ASSERT_TRUE(h.run()); // unchanged: nothing read, the cursor not rewritten
        EXPECT_EQ(h.cursor().proof_epoch, epoch);
        EXPECT_EQ(read_file_bounded(cursor_path(h.home), 1 << 20).value(), text);
    }
}

TEST(AgentAck, SpokenRepliesDuckOnceAndOnlyWhenFresh)
{
    Home h;
    auto reply = [&](std::string const& id, std::int64_t age_ms) {
        return Json { { "kind", "agent_reply" }, { "spoken", true }, { "reply_id", id },
                   { "emitted_at", format_rfc3339_us(from_unix_ms(now_ms - age_ms)) } }
                   .dump()
            + "\n";
    };
    append_file(h.bus, reply("old", 10000));
    ASSERT_TRUE(h.run());
    EXPECT_EQ(h.duck.until_ms(), 0u); // remembered, not ducked
    EXPECT_EQ(h.cursor().ducked_replies, std::vector<std::string> { "old" });

    append_file(h.bus, reply("new", 1000));
    ASSERT_TRUE(h.run());
    auto const ducked = h.duck.until_ms();
    EXPECT_GT(ducked, h.duck_ms);
    // The clock goes from 1000 to 6000 before the reply is repeated. A second duck would run from
    // the later time and move until_ms(), so an equal value shows that none took place.
    h.duck_ms += 5000;
    append_file(h.bus, reply("new", 1000)); // seen again: ignored
    append_file(h.bus, Json { { "kind", "agent_reply" }, { "spoken", false }, { "reply_id", "quiet" } }.dump() + "\n");
    append_file(h.bus,
        Json { { "kind", "agent_reply_playback" }, { "state", "queued" }, { "spoken", true }, { "reply_id", "q" } }.dump() + "\n");
    ASSERT_TRUE(h.run());
    EXPECT_EQ(h.duck.until_ms(), ducked);
    EXPECT_EQ(h.cursor().ducked_replies, (std::vector<std::string> { "old", "new" }));

    // Without a reply id the time stamp names the reply; the list keeps the newest 256.
    std::string many;
    // All 300 stamps differ and are at least a minute old, so each is a reply of its own. With
    // "old" and "new" the list would hold 302 names, so 46 must go. Newest means last read: i =
    // 299 has the earliest stamp and is still at the back.
    for (int i = 0; i < 300; ++i)
        many += Json { { "kind", "agent_reply_playback" }, { "state", "spoken" }, { "spoken", true },
            { "emitted_at", format_rfc3339_us(from_unix_ms(now_ms - 60000 - i)) } }
                    .dump()
            + "\n";
    append_file(h.bus, many);
    ASSERT_TRUE(h.run());
    auto const cursor = h.cursor();
    ASSERT_EQ(cursor.ducked_replies.size(), 256u);
    EXPECT_EQ(cursor.ducked_replies.back(), "emitted:" + format_rfc3339_us(from_unix_ms(now_ms - 60000 - 299)));
}

TEST(AgentAck, AnInvalidCursorIsReplaced)
{
    // The second text is valid JSON with a schema, but `emitted` has the wrong type. Neither text
    // may make the scan fail; it reads the bus from the start and finds the seal again.
    for (std::string const text : { "not json", "{\"schema\":\"palavo.agent-ack-cursor.v1\",\"emitted\":3}" }) {
        Home h;
        append_file(h.bus, seal_row(id_a));
        write_file(cursor_path(h.home), text);
        ASSERT_TRUE(h.run());
        EXPECT_EQ(h.cursor().known_seals, std::vector<std::string> { id_a });
    }
}

TEST(AgentAck, AHostileHomeGetsNothingCreatedAndNothingHangs)
{
    Home h;
    append_file(h.bus, seal_row(id_a));
    auto const outside = h.dir.path() / "outside";
    fs::create_directories(outside);
    fs::create_directories(h.home / "buses");
    fs::permissions(h.home / "buses", fs::perms::owner_all);
    fs::create_symlink(outside / "channel-9.jsonl", h.home / "buses" / "channel-9.jsonl");
    // Each marker below names the same bus as its lease, so it is the bus itself that stops the
    // ack: one in a missing directory outside the home, one a link that leads outside, and one in
    // "buses" that does not exist yet.
    h.write_lease("lease-2", { { "bus", (outside / "evil" / "channel-2.jsonl").string() } });
    h.write_lease("lease-3", { { "bus", (h.home / "buses" / "channel-9.jsonl").string() } });
    h.write_lease("lease-4", { { "bus", (h.home / "buses" / "channel-4.jsonl").string() } }); // missing
    h.write_marker(id_a, h.marker(id_a, "lease-2", outside / "evil" / "channel-2.jsonl"), "lease-2");
    h.write_marker(id_a, h.marker(id_a, "lease-3", h.home / "buses" / "channel-9.jsonl"), "lease-3");
    h.write_marker(id_a, h.marker(id_a, "lease-4", h.home / "buses" / "channel-4.jsonl"), "lease-4");
    // Opening a FIFO for reading waits until someone opens it for writing, which nobody does here.
    // A scan that opened it like a plain lease file would never return.
    ASSERT_EQ(::mkfifo((h.home / "leases" / "fifo.json").c_str(), 0600), 0);
    {
        UniqueFd fd(::open((h.home / "leases" / "sparse.json").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        // 2 << 30 is 2147483648 bytes, a file that is huge to read but takes hardly any disk
        // space. The block closes the descriptor before the scan starts.
        ASSERT_EQ(::ftruncate(fd.get(), std::int64_t(2) << 30), 0);
    }
    // Both names are well-formed marker names and both ids have a seal on the main bus. Only the
    // file type can keep the directory and the link from being taken as markers.
    fs::create_directories(h.home / "acknowledgments" / "lease-1" / (id_b + ".json"));
    fs::create_symlink(h.home / "leases" / "lease-1.json", h.home / "acknowledgments" / "lease-1" / (id_a + ".json"));
    append_file(h.bus, seal_row(id_b));

    auto counts = h.run();
    ASSERT_TRUE(counts) << counts.error().to_string();
    EXPECT_EQ(*counts, (ScanCounts { 0, 2 })); // the directory and the link are no markers
    EXPECT_FALSE(fs::exists(outside / "evil"));
    EXPECT_FALSE(fs::exists(outside / "channel-9.jsonl"));
    EXPECT_FALSE(fs::exists(h.home / "buses" / "channel-4.jsonl"));
    EXPECT_TRUE(acks_in(h.bus).empty());

    // A channel bus of this user's own in "buses" is used.
    write_file(h.home / "buses" / "channel-4.jsonl", "");
    // The channel bus is empty, so the proof is still the seal on the main bus, while the ack goes
    // to the bus that the lease names.
    counts = h.run();
    ASSERT_TRUE(counts) << counts.error().to_string();
    EXPECT_EQ(counts->acknowledged, 1u);
    EXPECT_EQ(acks_in(h.home / "buses" / "channel-4.jsonl").size(), 1u);
}

TEST(AgentAck, AHomeOthersMayWriteIsRefused)
{
    for (char const* where : { "", "leases", "acknowledgments" }) {
        SCOPED_TRACE(where);
        Home h;
        append_file(h.bus, seal_row(id_a));
        h.write_marker(id_a, h.marker(id_a));
        fs::permissions(h.home / where, fs::perms::group_write, fs::perm_options::add);
        // The marker and its seal are ready, so only the permission stands in the way. {0, 0}
        // instead of {0, 1} shows that the marker is not even counted, and value() that the
        // refusal is a result and not an error.
        EXPECT_EQ(h.run().value(), (ScanCounts { 0, 0 }));
        EXPECT_FALSE(fs::exists(cursor_path(h.home)));
        EXPECT_TRUE(acks_in(h.bus).empty());
    }
    // Not a directory: nothing touched.
    ::palavo::testing::TempDir dir;
    ASSERT_TRUE(write_new_file(dir.path() / "home", "", 0600));
    EXPECT_EQ(scan(dir.path() / "home", dir.path() / "bus.jsonl").value(), (ScanCounts { 0, 0 }));
    EXPECT_EQ(scan(dir.path() / "missing", dir.path() / "bus.jsonl").value(), (ScanCounts { 0, 0 }));
    EXPECT_FALSE(fs::exists(dir.path() / "bus.jsonl"));
}

TEST(AgentAck, TwoProcessesScanningAtOnceWriteOneAck)
{
    Home h;
    // The seals and markers are all in place before the first fork, so each child starts from the
    // same files and has the same two acks to write.
    append_file(h.bus, seal_row(id_a) + seal_row(id_b));
    h.write_marker(id_a, h.marker(id_a));
    h.write_marker(id_b, h.marker(id_b));
    std::vector<pid_t> children;
    for (int i = 0; i < 4; ++i) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // _exit() ends the child at once, without running the destructors of Home or the rest of
        // the test. The exit status is all that the parent learns of the run.
        if (child == 0)
            ::_exit(h.run() ? 0 : 1);
        children.push_back(child);
    }
    for (auto child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first; a
        // child killed by a signal fails here.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Four scans of two markers could write up to eight rows. Which child writes which ack is left
    // to chance, so only the total on the bus is checked.
    EXPECT_EQ(acks_in(h.bus).size(), 2u);
}

} // namespace
} // namespace palavo::presentation::agent_ack
