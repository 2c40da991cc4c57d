// Agent rows and capture attachments onto a bus: what each kind accepts and
// refuses (a refusal leaves every file as it was), the input bound, the
// receipt against the bytes on disk, and the multi-bus attachment.
#include <palavo/presentation/agent_events.h>

#include <palavo/base/crypto.h>
#include <palavo/presentation/bus_reader.h>
#include <palavo/testing/testing.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace palavo::presentation::agent_events {
namespace {

namespace fs = std::filesystem;
using palavo::testing::read_file;
using palavo::testing::ScopedEnv;
using palavo::testing::TempDir;
using palavo::testing::write_file;

// This is the same instant as the emitted_at text 2027-01-15T08:00:00Z used in the rows below.
// Heartbeats are given relative to it, so lease ages do not depend on the wall clock.
constexpr double now_unix = 1'800'000'000.0;

// Takes the first 32 hex digits of the SHA-256 of provider, a space and session. For "claude" and
// "s1" the hashed text is "claude s1". Rows and lease files both get their id here, so they agree
// unless a test changes one of them.
std::string lease_id_of(std::string const& provider, std::string const& session) { return sha256_hex(provider + " " + session).substr(0, 32); }

// A user's world: a home with files to attach, a bridge home with one live
// lease and two channel buses, and the configured bus.
struct World {
    // Must stay the first member: the paths below are initialised from it in declaration order,
    // and it is destroyed after them.
    TempDir root;
    fs::path home = root / "home";
    fs::path bridge = root / "bridge";
    fs::path configured = root / "state" / "transcript-events.jsonl";
    fs::path a = bridge / "buses" / "channel-1.jsonl";
    fs::path b = bridge / "buses" / "channel-2.jsonl";
    AgentEventContext context;
    // As a member it is constructed before the constructor body runs, so the guard is already in
    // place when setenv changes HOME.
    ScopedEnv home_env { "HOME", std::nullopt };

    World()
    {
        fs::create_directories(home);
        fs::create_directories(bridge / "leases");
        fs::create_directories(bridge / "buses");
        fs::create_directories(configured.parent_path());
        for (auto const& bus : { configured, a, b })
            write_file(bus, "");
        // Ten seconds old, well inside the 120 seconds that the lease test still accepts.
        lease("claude", "s1", now_unix - 10);
        // The context carries the home directory separately from the HOME variable. One refusal
        // case below relies on that by changing only the variable.
        context = { .now = [] { return now_unix; }, .bridge_home = bridge, .transcript_bus = configured, .home = home, .uid = ::getuid() };
        ::setenv("HOME", home.c_str(), 1);
    }

    // With the default file name a second call writes to the same lease file, which is how a test
    // gives the session of the constructor's lease another heartbeat.
    void lease(std::string const& provider, std::string const& session, double heartbeat, std::string const& file = "l1.json")
    {
        Row lease { { "schema", "palavo.agent-bridge.lease.v1" }, { "active", true }, { "heartbeat_unix", heartbeat }, { "provider", provider },
            { "provider_session_id", session }, { "lease_id", lease_id_of(provider, session) } };
        write_file(bridge / "leases" / file, lease.dump());
    }

    // Every file under the root with its bytes.
    std::map<std::string, std::string> snapshot() const
    {
        // Keyed by path, so comparing two snapshots catches a created or removed file as well as
        // changed bytes. A symlink to a regular file is listed under its own path with the bytes
        // of its target; empty directories do not show.
        std::map<std::string, std::string> out;
        for (auto const& entry : fs::recursive_directory_iterator(root.path()))
            if (entry.is_regular_file())
                out[entry.path().string()] = read_file(entry.path());
        return out;
    }
};

// Adds the identity of the one session World gives a lease. These keys are set last and overwrite
// the row's own, so a test that wants another identity must change the row after this call.
Row sender(Row row)
{
    row["provider"] = "claude";
    row["provider_session_id"] = "s1";
    row["lease_id"] = lease_id_of("claude", "s1");
    row["emitted_at"] = "2027-01-15T08:00:00Z";
    return row;
}

// Twenty-four lower-case hex digits, used for every kind of id in these rows. The refusal test
// sends the same digits in upper case.
constexpr std::string_view id = "0123456789abcdef01234567";

// An addressed reply carries the delivery id it answers; an unsolicited one must carry null there.
// Changing only one of the two fields makes the row invalid.
Row reply() { return sender({ { "schema", "palavo.agent-reply.v1" }, { "kind", "agent_reply" }, { "reply_id", id }, { "text", "done" }, { "spoken", false }, { "association", "addressed" }, { "delivery_id", id } }); }
// The state and the spoken flag must agree: "stopped" goes with false here, and "spoken" is
// accepted only with true.
Row playback() { return sender({ { "schema", "palavo.agent-reply-playback.v1" }, { "kind", "agent_reply_playback" }, { "reply_id", id }, { "playback_ticket", id }, { "state", "stopped" }, { "spoken", false } }); }
// The row names the bus it is appended to, and a mismatch is refused. A withdraw needs no text,
// while a revise does.
Row control(fs::path const& bus) { return sender({ { "schema", "palavo.delivery-control.v1" }, { "kind", "withdraw" }, { "control_id", id }, { "bus", bus.string() }, { "channel", "1" }, { "audience", "claude" } }); }
Row message(fs::path const& bus)
{
    // The recipient below copies provider, session and lease id out of this row, so sender() has
    // to fill them in first.
    auto row = sender({ { "schema", "palavo.agent-user-message.v1" }, { "kind", "agent_user_message" }, { "message_id", id }, { "source_event_id", id }, { "text", "hello" }, { "source", "typed" }, { "channel", "2" }, { "audience", "claude" } });
    // Row::array is spelled out because a bare brace list can be read by nlohmann::json as an
    // object or a copy instead of a list with one element.
    row["recipients"] = Row::array({ Row { { "bus", bus.string() }, { "provider", row["provider"] }, { "provider_session_id", row["provider_session_id"] }, { "lease_id", row["lease_id"] }, { "channel", "2" }, { "audience", "claude" } } });
    return row;
}
Row focus(fs::path const& bus) { return sender({ { "schema", "palavo.agent-panel-focus.v1" }, { "kind", "focus_agent_panel" }, { "request_id", id }, { "bus", bus.string() }, { "channel", "3" } }); }
// Unlike the requests, the result names no bus or channel. The exit code may be negative but must
// be a whole number: -1 is accepted and 1.5 is refused.
Row focus_result() { return sender({ { "schema", "palavo.agent-panel-focus-result.v1" }, { "kind", "agent_panel_focus_result" }, { "request_id", id }, { "status", "focused" }, { "exit_code", -1 }, { "elapsed_ms", 12 } }); }

// Works on its own copy, so calls can be nested to change several fields. The key is added if
// absent and replaced if present; passing nullptr stores a JSON null and does not remove the key.
Row with(Row row, std::string const& key, Row value)
{
    row[key] = std::move(value);
    return row;
}

TEST(AgentEvents, AcceptedRowsLandWholeWithTheirReceipt)
{
    World world;
    auto const bus = world.a;
    // Each row is a valid base row with few changes. The 65536-byte revise sits exactly on the
    // limit; its partner with one byte more is among the refusals.
    std::vector<std::pair<std::string, Row>> const cases {
        { "addressed reply", reply() },
        { "unsolicited reply, delivery id null", with(with(reply(), "association", "unsolicited"), "delivery_id", nullptr) },
        { "stopped playback, not spoken", playback() },
        { "spoken playback", with(with(playback(), "state", "spoken"), "spoken", true) },
        { "withdraw without text", control(bus) },
        { "revise of 65536 bytes", with(with(control(bus), "kind", "revise"), "text", std::string(65536, 'x')) },
        { "typed message", message(bus) },
        { "panel focus", focus(bus) },
        { "focus result exit -1, no bus or channel", focus_result() },
        { "unknown keys kept", with(reply(), "zz_extra", Row { { "b", 1 }, { "a", 2 } }) },
    };
    // The cases share one bus that starts empty, so each offset is the sum of the earlier line
    // lengths. Lines of 200 and 150 bytes would give offsets 0, 200 and then 350.
    std::uint64_t expected_offset = 0;
    for (auto const& [name, row] : cases) {
        auto const before = read_file(bus);
        auto receipt = append_agent_event(bus, row, world.context);
        ASSERT_TRUE(receipt) << name << ": " << receipt.error().to_string();
        auto const after = read_file(bus);
        auto const line = row.dump() + "\n"; // nlohmann::json keeps keys ascending
        // Comparing the whole file shows that earlier rows keep their bytes and that exactly one
        // line was added.
        EXPECT_EQ(after, before + line) << name;
        EXPECT_EQ((*receipt)["offset"], expected_offset) << name;
        // The length counts the closing newline, so offset plus length is where the next row
        // starts.
        EXPECT_EQ((*receipt)["length"], line.size()) << name;
        EXPECT_TRUE((*receipt)["stream_id"].is_string() && (*receipt)["stream_inode"].is_number_unsigned()) << name;
        expected_offset += line.size();
    }
    // The configured bus is as good as a channel bus.
    EXPECT_TRUE(append_agent_event(world.configured, control(world.configured), world.context));
}

TEST(AgentEvents, RefusedRowsLeaveEveryFileAsItWas)
{
    World world;
    auto const bus = world.a;
    ASSERT_TRUE(append_agent_event(bus, reply(), world.context)); // a bus with a manifest and a row
    // The lease id stays that of the lower-case provider, which has a live lease, so the capital
    // letter is the only difference from an accepted reply.
    auto upper_provider = with(reply(), "provider", "Claude");
    upper_provider["lease_id"] = lease_id_of("claude", "s1");
    // The link has a channel-like name, lies in the buses directory and leads to a real bus. The
    // row sent through it names the link's own path, so a bus mismatch cannot be the cause of the
    // refusal.
    fs::create_symlink(bus, world.bridge / "buses" / "channel-9.jsonl");
    // Lies beside the channel buses but is not named like one, which shows that being in the
    // directory is not enough.
    write_file(world.bridge / "buses" / "notes.jsonl", "");
    std::vector<std::tuple<std::string, fs::path, Row>> const cases {
        { "upper-case hex id", bus, with(reply(), "reply_id", "0123456789ABCDEF01234567") },
        { "upper-case provider", bus, upper_provider },
        { "lease id of another session", bus, with(reply(), "lease_id", lease_id_of("claude", "s2")) },
        { "spoken reply", bus, with(reply(), "spoken", true) },
        { "unsolicited with a delivery id", bus, with(reply(), "association", "unsolicited") },
        { "spoken playback not spoken", bus, with(playback(), "state", "spoken") },
        { "revise of 65537 bytes", bus, with(with(control(bus), "kind", "revise"), "text", std::string(65537, 'x')) },
        { "revise without text", bus, with(control(bus), "kind", "revise") },
        { "hold_until null", bus, with(control(bus), "hold_until", nullptr) },
        { "control for another bus", bus, control(world.b) },
        { "recipient bus with a trailing slash", bus, message(fs::path(bus.string() + "/")) },
        { "reply carrying a status", bus, with(reply(), "status", "transcript_sealed") },
        { "reply carrying a transcript", bus, with(reply(), "rendered_text", "the user's words") },
        { "focus result exit 1.5", bus, with(focus_result(), "exit_code", 1.5) },
        { "focus with text", bus, with(focus(bus), "text", "x") },
        { "unknown schema", bus, with(reply(), "schema", "palavo.agent-other.v1") },
        { "not an object", bus, Row::array() },
        { "unrelated file", world.bridge / "buses" / "notes.jsonl", control(world.bridge / "buses" / "notes.jsonl") },
        { "symlink to the bus", world.bridge / "buses" / "channel-9.jsonl", control(world.bridge / "buses" / "channel-9.jsonl") },
        { "relative bus", fs::path("channel-1.jsonl"), control("channel-1.jsonl") },
    };
    // Taken once after all setup and never refreshed, so a trace left by one refusal also fails
    // the cases after it.
    auto const before = world.snapshot();
    for (auto const& [name, path, row] : cases) {
        auto refused = append_agent_event(path, row, world.context);
        // An ASSERT, because the next line reads the error, which exists only when the append
        // failed.
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error().to_string(), invalid_agent_event) << name;
        EXPECT_EQ(world.snapshot(), before) << name;
    }
}

// Pins both ends of the accepted heartbeat age: 120 seconds is still live, 121 is not, and a
// heartbeat ahead of the context's clock is refused too.
TEST(AgentEvents, OnlyALiveLeaseSpeaksForTheSender)
{
    struct Case {
        std::string name;
        double heartbeat;
        bool accepted;
    };
    for (auto const& c : { Case { "120 s old", now_unix - 120, true }, Case { "121 s old", now_unix - 121, false },
             Case { "from the future", now_unix + 5, false } }) {
        World world;
        world.lease("claude", "s1", c.heartbeat);
        auto result = append_agent_event(world.a, reply(), world.context);
        EXPECT_EQ(result.has_value(), c.accepted) << c.name;
    }
    World none;
    // With no lease file at all, a row whose own fields are in order is still refused.
    fs::remove(none.bridge / "leases" / "l1.json");
    EXPECT_FALSE(append_agent_event(none.a, reply(), none.context));
}

TEST(AgentEvents, InputIsBoundedBeforeParsing)
{
    TempDir dir;
    // Goes through a real file and descriptor because read_agent_event takes a descriptor. The
    // helper closes it after the read, whatever the result.
    auto read_bytes = [&](std::string const& bytes) {
        write_file(dir / "in", bytes);
        int fd = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
        auto row = read_agent_event(fd);
        ::close(fd);
        return row;
    };
    // A JSON string whose two quotes count towards the bound, so the input is exactly input_limit
    // bytes and the parsed text is two bytes shorter.
    std::string const largest = "\"" + std::string(input_limit - 2, 'a') + "\"";
    auto parsed = read_bytes(largest);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_EQ(parsed->get_ref<std::string const&>().size(), input_limit - 2);
    // A trailing space is legal JSON whitespace, so only the one extra byte can cause this
    // refusal.
    auto over = read_bytes(largest + " ");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().to_string(), input_too_large);
    // A repeated key is refused instead of letting one value silently win.
    EXPECT_FALSE(read_bytes(R"({"a":1,"a":2})"));
}

// Two channel buses that both carry the capture, its channel session open.
struct Capture : World {
    fs::path photo = home / "photo.png";
    // Nine bytes that serve as file content, byte count and digest source alike. They are not a
    // real image, yet the request naming image/png is expected to pass.
    std::string photo_bytes = "PNG bytes";

    Capture()
    {
        // World's constructor has already run here, so the directories exist and the buses, empty
        // until now, receive the channel rows.
        write_file(photo, photo_bytes);
        for (auto const& bus : { a, b })
            write_file(bus, channel_rows("open"));
    }

    std::string channel_rows(std::string const& state) const
    {
        // Listed with b before a on purpose: the receipt is expected in sorted order, which an
        // already sorted list could not show.
        Row recipients = Row::array({ Row { { "bus", b.string() } }, Row { { "bus", a.string() } } });
        Row channel { { "schema", "palavo.channel-session.v1" }, { "session_id", "agent-channel-7" }, { "state", state } };
        // Session, epoch 7 and sequence 3 are the values request() repeats to point at this
        // evidence row. Change them in both places or the request no longer matches.
        Row evidence { { "schema", "palavo.transcript-evidence.v1" }, { "session_id", "agent-channel-7" }, { "capture_epoch", 7 }, { "sequence", 3 },
            { "audience", "claude" }, { "recipients", recipients }, { "channel", "1" }, { "occurrence_session_id", "occ" }, { "sample_start", 0 },
            { "sample_end", 1600 }, { "document_index", 0 }, { "reducer_revision", 2 } };
        return channel.dump() + "\n" + evidence.dump() + "\n";
    }

    // Size and digest come from photo_bytes whatever the path. A copy of the photo placed
    // elsewhere therefore matches in content, and only its location can be at fault.
    Row attachment(fs::path const& path) const
    {
        return { { "path", path.string() }, { "name", "photo.png" }, { "media_type", "image/png" }, { "bytes", photo_bytes.size() },
            { "sha256", sha256_hex(photo_bytes) } };
    }

    // The stage id identifies one attachment request. Sending the same stage again counts as a
    // repeat, and a new stage adds new rows.
    Row request(std::string const& stage = std::string(id)) const
    {
        return { { "schema", "palavo.capture-attachment.v1" }, { "kind", "capture_attachment" }, { "stage_id", stage },
            { "session_id", "agent-channel-7" }, { "capture_epoch", 7 }, { "source_sequence", 3 }, { "emitted_at", "2027-01-15T08:00:00Z" },
            { "attachments", Row::array({ attachment(photo) }) } };
    }
};

// The bus's logical stream: a bus rotates into dated segments on its first
// managed append, so the file alone is not the whole bus.
std::string stream(fs::path const& bus)
{
    auto reader = Reader::open(bus);
    // EXPECT is needed because ASSERT cannot be used in a function that returns a value. If
    // opening fails, the loop is skipped and the text is empty.
    EXPECT_TRUE(reader) << reader.error().to_string();
    std::string out;
    std::array<char, 65536> buffer {};
    while (reader) {
        // Zero bytes marks the end of the stream. A read error also ends the loop, with what was
        // read so far as the result.
        auto n = reader->read(buffer);
        if (!n || *n == 0)
            break;
        out.append(buffer.data(), *n);
    }
    return out;
}

// Counts newlines over the logical stream, so an unterminated last line would not be counted.
std::size_t line_count(fs::path const& path)
{
    auto const text = stream(path);
    return std::size_t(std::ranges::count(text, '\n'));
}

TEST(CaptureAttachment, WritesARowPerRecipientAndACommitOnceOnly)
{
    Capture world;
    auto receipt = append_agent_event(world.a, world.request(), world.context);
    ASSERT_TRUE(receipt) << receipt.error().to_string();
    auto const sorted = std::vector { world.a.string(), world.b.string() };
    EXPECT_EQ((*receipt)["buses"], Row(sorted));
    // One attachment row for each of the two buses plus one commit row.
    ASSERT_EQ((*receipt)["sources"].size(), 3u);
    for (auto const& source : (*receipt)["sources"])
        EXPECT_TRUE(source.is_object()) << receipt->dump();
    EXPECT_EQ(line_count(world.a), 4u); // channel, evidence, attachment, commit
    EXPECT_EQ(line_count(world.b), 3u);
    // Cutting off the two starting lines must leave exactly one JSON row; parse throws if anything
    // else follows it.
    auto const row_on_b = Row::parse(stream(world.b).substr(world.channel_rows("open").size()));
    EXPECT_EQ(row_on_b["commit_bus"], world.a.string());
    // The request has no reducer_revision, so the 2 must have been taken from the evidence row on
    // the bus.
    EXPECT_EQ(row_on_b["reducer_revision"], 2);
    EXPECT_EQ(row_on_b["attachments"], world.request()["attachments"]);

    // An identical request succeeds again but writes nothing: the buses are reported as before,
    // while each source is null because no row was appended.
    auto const before = world.snapshot();
    auto repeat = append_agent_event(world.a, world.request(), world.context);
    ASSERT_TRUE(repeat) << repeat.error().to_string();
    EXPECT_EQ((*repeat)["buses"], Row(sorted));
    for (auto const& source : (*repeat)["sources"])
        EXPECT_TRUE(source.is_null()) << repeat->dump();
    EXPECT_EQ(world.snapshot(), before);
}

TEST(CaptureAttachment, RefusalsLeaveTheBusesAsTheyWere)
{
    struct Case {
        std::string name;
        // Prepares the world and returns the request. It may rewrite buses, add files or point w.a
        // at another bus, so it has to run before the snapshot.
        std::function<Row(Capture&)> request;
        std::string_view error;
    };
    std::vector<Case> const cases {
        { "65 attachments",
            [](Capture& w) {
                auto r = w.request();
                r["attachments"] = Row::array();
                // Every entry is the same valid attachment, so it is their number that is refused.
                for (int i = 0; i < 65; ++i)
                    r["attachments"].push_back(w.attachment(w.photo));
                return r;
            },
            attachment_refused },
        { "empty file",
            [](Capture& w) {
                write_file(w.home / "empty", "");
                auto r = w.request();
                r["attachments"][0] = with(w.attachment(w.home / "empty"), "bytes", 0);
                return r;
            },
            attachment_refused },
        { "link leaving the home",
            [](Capture& w) {
                // Same bytes as the photo, so size and digest match. The requested path lies
                // inside the home, and only the link's target is outside.
                write_file(w.root / "outside.png", w.photo_bytes);
                fs::create_symlink(w.root / "outside.png", w.home / "link.png");
                auto r = w.request();
                r["attachments"][0] = w.attachment(w.home / "link.png");
                return r;
            },
            attachment_refused },
        { "HOME moved to take a file outside the real home",
            [](Capture& w) {
                write_file(w.root / "outside.png", w.photo_bytes);
                ::setenv("HOME", "/", 1);
                // With HOME set to "/" the file would count as inside the home. The refusal shows
                // that the context's home decides, not the variable.
                auto r = w.request();
                r["attachments"][0] = w.attachment(w.root / "outside.png");
                return r;
            },
            attachment_refused },
        { "wrong digest",
            [](Capture& w) {
                auto r = w.request();
                r["attachments"][0]["sha256"] = sha256_hex("other bytes");
                return r;
            },
            attachment_refused },
        { "closed channel",
            [](Capture& w) {
                // The closed row comes after the open one, so the latest state of the session has
                // to decide.
                write_file(w.a, w.channel_rows("open") + w.channel_rows("closed"));
                return w.request();
            },
            attachment_refused },
        { "bus not among the recipients",
            [](Capture& w) {
                // The new bus holds the open channel and the evidence, but the recipients there
                // list only a and b.
                auto const c = w.bridge / "buses" / "channel-3.jsonl";
                write_file(c, w.channel_rows("open"));
                // The loop below appends to world.a, so this redirects the request to the new bus.
                w.a = c;
                return w.request();
            },
            attachment_refused },
        { "last line unterminated",
            [](Capture& w) {
                // A fragment without a closing brace or newline, as a half-written append would
                // leave it. It follows complete, valid rows and still blocks the request.
                auto text = w.channel_rows("open");
                write_file(w.a, text + R"({"schema":"palavo.channel-session.v1")");
                return w.request();
            },
            attachment_unavailable },
        { "a damaged row of the session",
            [](Capture& w) {
                // The line ends properly but is not valid JSON, since "state" has no value. It
                // cannot be skipped, because its text names the session in question.
                write_file(w.a, w.channel_rows("open") + R"({"session_id":"agent-channel-7","state":})" + "\n");
                return w.request();
            },
            attachment_unavailable },
        { "a line that is no row at all",
            [](Capture& w) {
                // Placed ahead of the rows, so valid rows after an unreadable line do not make up
                // for it.
                write_file(w.a, "garbage\n" + w.channel_rows("open"));
                return w.request();
            },
            attachment_unavailable },
        { "stage already there with other attachments",
            [](Capture& w) {
                auto r = w.request();
                // The first append must succeed so that the stage exists. The request returned
                // afterwards reuses the stage id with a different attachment name.
                EXPECT_TRUE(append_agent_event(w.a, r, w.context));
                r["attachments"][0]["name"] = "renamed.png";
                return r;
            },
            attachment_unavailable },
    };
    for (auto const& c : cases) {
        Capture world;
        // The order matters: preparing the request changes files, and the snapshot must include
        // those changes to isolate what the refused append does.
        auto request = c.request(world);
        auto const before = world.snapshot();
        auto refused = append_agent_event(world.a, request, world.context);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().to_string(), c.error) << c.name;
        EXPECT_EQ(world.snapshot(), before) << c.name;
    }
}

TEST(CaptureAttachment, AFileOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    Capture world;
    // Only the owner changes; path, bytes and digest still match the request.
    ASSERT_EQ(::chown(world.photo.c_str(), 65534, 65534), 0);
    auto const before = world.snapshot();
    auto refused = append_agent_event(world.a, world.request(), world.context);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), attachment_refused);
    EXPECT_EQ(world.snapshot(), before);
}

// Each thread starts from a different bus, yet each request writes to both. If each held its own
// bus while waiting for the other, the joins would never return.
TEST(CaptureAttachment, OppositeBusOrdersBothFinish)
{
    Capture world;
    auto attach = [&](fs::path const& bus, char first) {
        for (int i = 0; i < 20; ++i) {
            // One letter and 23 zero-padded hex digits make a 24-character stage id. For 'a' and
            // 10 that is "a", 22 zeros and "a". The leading letter keeps the threads' stages
            // apart.
            auto stage = fmt::format("{}{:023x}", first, i);
            auto result = append_agent_event(bus, world.request(stage), world.context);
            EXPECT_TRUE(result) << result.error().to_string();
        }
    };
    std::thread one(attach, world.a, 'a');
    std::thread two(attach, world.b, 'b');
    one.join();
    two.join();
    // Two starting rows, 40 attachment rows from both threads, and 20 commits, 62 in all. Commits
    // go to the bus the request was sent to, so each bus holds only those of its own thread.
    EXPECT_EQ(line_count(world.a), 2u + 40u + 20u);
    EXPECT_EQ(line_count(world.b), 2u + 40u + 20u);
}

} // namespace
} // namespace palavo::presentation::agent_events
