// `palavo transcribe live` and `transcribe last` as a user runs them against
// a bus another process writes: what reaches standard output and error, and
// how the follow survives a bus that appears, is replaced or holds damage.
#include <palavo/cli/follow.h>

#include <palavo/base/child.h>
#include <palavo/base/fd.h>
#include <palavo/presentation/bus_files.h>
#include <palavo/presentation/bus_generations.h>
#include <palavo/presentation/transcript_projection.h>
#include <palavo/testing/testing.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_tests.h"

namespace palavo::cli {
namespace {

using namespace palavo::cli::tests;
using presentation::TranscriptProjection;
using namespace std::chrono_literals;

// Opens and closes the file on each call, so the bytes are flushed by the time it returns. No line
// feed is added, which lets a test write half a row.
void follow_append(fs::path const& path, std::string const& bytes)
{
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << bytes;
}

// A row that opens a session and carries no text; the tests below count no output line for it.
std::string started(std::uint64_t sequence, std::string const& session)
{
    return fmt::format(R"({{"schema":"palavo.transcript.v1","sequence":{},"session_id":"{}","status":"session_started"}})",
        sequence, session);
}

std::string evidence(std::uint64_t sequence, std::string const& session, std::uint64_t revision, std::string const& text)
{
    return fmt::format(R"({{"schema":"palavo.transcript-evidence.v1","sequence":{},"session_id":"{}","reducer_revision":{},)"
                       R"("reducer_action":"apply_direct_transcript","occurrence_session_id":"{}","capture_epoch":1,)"
                       R"("sample_start":0,"sample_end":1600,"document_index":0,"rendered_text":"{}"}})",
        sequence, session, revision, session, text);
}

// Schema and status are parameters, so the same shape also serves for an agent's reply and for an
// unsealed draft.
std::string sealed(std::uint64_t sequence, std::string const& session, std::string const& text, std::string const& schema,
    std::string const& status)
{
    return fmt::format(R"({{"schema":"{}","sequence":{},"session_id":"{}","status":"{}","text":"{}"}})", schema, sequence,
        session, status, text);
}

// `palavo transcribe live` running in the background, its output collected
// as it comes. Every wait is for a text to appear, bounded generously.
class LiveProgram {
public:
    // Starts the program with two pipes for its streams. The write ends are closed here once it is
    // spawned, because a copy left open in the test would keep end of stream from ever arriving.
    LiveProgram(fs::path const& bus, std::vector<std::string> flags)
    {
        int out[2];
        int err[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        m_out = UniqueFd(out[0]);
        m_err = UniqueFd(err[0]);
        std::vector<std::string> args { palavo_program(), "transcribe", "live" };
        args.insert(args.end(), flags.begin(), flags.end());
        auto argv = null_ended(args);
        // This is the program's whole environment, so settings of the user who runs the tests do
        // not reach it. HOME is the folder that holds the bus.
        std::vector<std::string> env { "PALAVO_TRANSCRIPT_BUS_PATH=" + bus.string(), "HOME=" + bus.parent_path().string(),
            "PATH=/usr/bin:/bin" };
        auto envp = null_ended(env);
        ChildFileActions actions({ { 0, 0 }, { out[1], 1 }, { err[1], 2 } });
        ChildSpawnAttributes attributes;
        EXPECT_EQ(::posix_spawn(&m_pid, argv[0], actions.get(), attributes.get(), argv.data(), envp.data()), 0);
        ::close(out[1]);
        ::close(err[1]);
    }
    ~LiveProgram()
    {
        // interrupt() sets m_pid to -1 when it reaps the program. The check matters because kill
        // with -1 would signal every process the user may signal.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            (void)reap_child(m_pid);
        }
    }

    std::string const& out() const { return m_out_text; }
    std::string const& err() const { return m_err_text; }

    // Collects output until `done` holds or 30 s passed.
    bool wait_for(std::function<bool()> const& done)
    {
        auto const deadline = std::chrono::steady_clock::now() + 30s;
        // The condition is tested before anything is read, so text collected earlier satisfies a
        // wait at once.
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            // With both streams closed no more text can come, so the condition gets one last look
            // instead of running out the 30 seconds.
            if (!collect(200ms) && m_out_closed && m_err_closed)
                return done();
        }
        return true;
    }
    bool wait_err(std::string const& text)
    {
        return wait_for([&] { return m_err_text.find(text) != std::string::npos; });
    }
    bool wait_out_lines(std::size_t lines)
    {
        // Counts the line feeds since the program started, not since the last call, so callers
        // pass a running total: 1, then 2, then 3.
        return wait_for([&] { return std::size_t(std::ranges::count(m_out_text, '\n')) >= lines; });
    }

    // SIGINT, then the exit status once both streams closed.
    int interrupt()
    {
        ::kill(m_pid, SIGINT);
        // Draining comes before reaping: it collects the last words written on the way out and
        // keeps the program from blocking on a full pipe.
        wait_for([&] { return m_out_closed && m_err_closed; });
        int const status = reap_child(std::exchange(m_pid, -1));
        // A program killed by a signal gives 128 plus its number, so an unhandled SIGINT would
        // show as 130 instead of 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    // One poll of both streams; false when nothing arrived.
    bool collect(std::chrono::milliseconds timeout)
    {
        // poll skips a negative descriptor and leaves its revents at zero, so a closed stream no
        // longer wakes the loop.
        pollfd fds[2] = { { m_out_closed ? -1 : m_out.get(), POLLIN, 0 }, { m_err_closed ? -1 : m_err.get(), POLLIN, 0 } };
        if (::poll(fds, 2, int(timeout.count())) <= 0)
            return false;
        char buffer[65536];
        auto take = [&](pollfd const& fd, std::string& text, bool& closed) {
            // A writer that is gone may raise POLLHUP without POLLIN; reading then returns 0,
            // which marks the stream closed.
            if (fd.fd < 0 || !(fd.revents & (POLLIN | POLLHUP)))
                return;
            auto got = ::read(fd.fd, buffer, sizeof buffer);
            if (got <= 0)
                closed = true;
            else
                text.append(buffer, std::size_t(got));
        };
        take(fds[0], m_out_text, m_out_closed);
        take(fds[1], m_err_text, m_err_closed);
        // True also when the only news was a stream closing, so wait_for tests its condition
        // again.
        return true;
    }

    pid_t m_pid { -1 };
    UniqueFd m_out;
    UniqueFd m_err;
    std::string m_out_text;
    std::string m_err_text;
    bool m_out_closed { false };
    bool m_err_closed { false };
};

// The tail of the last header line. The tests wait for it before they touch the bus, so that rows
// written afterwards count as new to the follow.
constexpr char const* header_end = "language_hint=auto owner=Palavo.app\n";

TEST(TranscribeLive, JsonPrintsOnlyNewRowsAndStopsOnInterrupt)
{
    TempDir dir;
    auto const bus = dir / "bus.jsonl";
    // These rows are there before the program starts and must not appear; the exact comparison of
    // the output further down would show them.
    write_file(bus, started(1, "old-session") + "\n" + evidence(2, "old-session", 1, "before the follow") + "\n");
    LiveProgram live(bus, { "--json" });
    ASSERT_TRUE(live.wait_err(header_end)) << live.err();
    EXPECT_EQ(live.err(),
        fmt::format("palavo live: app transcript bus -> full projection JSONL stdout\nbus={} start=end stop=Ctrl-C\n{}",
            bus.string(), header_end));

    follow_append(bus, started(1, "s-new") + "\n" + evidence(2, "s-new", 1, "hello") + "\n");
    ASSERT_TRUE(live.wait_out_lines(1)) << live.err();
    // The whole JSON line is compared, so the fields left alone here, such as sample_start, must
    // match at their defaults too.
    TranscriptProjection expected;
    expected.kind = "live_revision";
    expected.session_id = "s-new";
    expected.sequence = 2;
    expected.reducer_revision = 1;
    expected.reducer_action = "apply_direct_transcript";
    expected.occurrence_session_id = "s-new";
    expected.capture_epoch = 1;
    expected.sample_end = 1600;
    expected.rendered_text = "hello";
    EXPECT_EQ(live.out(), presentation::projection_json(expected) + "\n");

    // Half a row, a pause long enough for a round to read it, the rest: one projection.
    auto const row = evidence(3, "s-new", 2, "hello there");
    // No line feed yet, so the row is incomplete. Were the half taken for a line, it would be
    // reported as unreadable and break the count of error lines below.
    follow_append(bus, row.substr(0, row.size() / 2));
    std::this_thread::sleep_for(2500ms);
    follow_append(bus, row.substr(row.size() / 2) + "\n");
    ASSERT_TRUE(live.wait_out_lines(2)) << live.err();
    EXPECT_THAT(live.out(), HasSubstr(R"("rendered_text":"hello there")"));

    // A line that is not UTF-8 is reported and the follow goes on; an empty line is nothing.
    follow_append(bus, "{\"a\":\"\xff\"}\n\n" + evidence(4, "s-new", 3, "hello there again") + "\n");
    ASSERT_TRUE(live.wait_out_lines(3)) << live.err();
    ASSERT_TRUE(live.wait_err("palavo live: unreadable bus line: Bus row is not UTF-8: ")) << live.err();
    // Three header lines and one report make 4, so neither the empty line nor the split row added
    // a message.
    EXPECT_EQ(std::ranges::count(live.err(), '\n'), 4);

    EXPECT_EQ(live.interrupt(), 0);
    EXPECT_THAT(live.err(), ::testing::EndsWith("palavo live: stopped\n"));
    EXPECT_EQ(std::ranges::count(live.out(), '\n'), 3);
}

TEST(TranscribeLive, FollowsABusCreatedLaterAndAReplacementFromItsStart)
{
    TempDir dir;
    // The state folder does not exist either; the program has to create it, which is checked once
    // the header is out.
    auto const bus = dir / "state" / "bus.jsonl";
    LiveProgram live(bus, { "--json" });
    ASSERT_TRUE(live.wait_err(header_end)) << live.err();
    EXPECT_TRUE(fs::is_directory(bus.parent_path()));

    // Unlike the old rows in the previous test, these are printed although they arrive in one
    // piece with the file: a bus that appears later is read from its start.
    write_file(bus, started(1, "s1") + "\n" + evidence(2, "s1", 1, "first words") + "\n" + evidence(3, "s1", 2, "first words and more") + "\n");
    ASSERT_TRUE(live.wait_out_lines(2)) << live.err();

    // A shorter file put in its place: the rotation line once, then its rows from byte 0.
    write_file(dir / "next.jsonl", started(1, "s2") + "\n" + evidence(2, "s2", 1, "second") + "\n");
    // The replacement is written under another name and renamed into place, so the follow sees
    // either the old file or the finished new one, not a half-written state.
    fs::rename(dir / "next.jsonl", bus);
    ASSERT_TRUE(live.wait_out_lines(3)) << live.err();
    EXPECT_THAT(live.out(), HasSubstr(R"("rendered_text":"second")"));
    // One more row in the new file gives the follow another chance to repeat the rotation message,
    // which the second search below would find.
    follow_append(bus, evidence(3, "s2", 2, "second take") + "\n");
    ASSERT_TRUE(live.wait_out_lines(4)) << live.err();
    auto const rotation = std::string("palavo live: Bus rotation/truncation opened a new authority domain\n");
    auto const first = live.err().find(rotation);
    ASSERT_NE(first, std::string::npos) << live.err();
    EXPECT_EQ(live.err().find(rotation, first + 1), std::string::npos) << live.err();
    EXPECT_EQ(live.interrupt(), 0);
}

TEST(TranscribeLive, FileFlagsAreRefused)
{
    TempDir dir;
    // The other live tests pass --json without trouble, so the refusal comes from --stream. The
    // exact match of standard error shows that not even the header was printed.
    auto result = run_process({ palavo_program(), "transcribe", "live", "--json", "--stream" }, {},
        { "PALAVO_TRANSCRIPT_BUS_PATH=" + (dir / "bus.jsonl").string() });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
        "palavo: `transcribe live` does not accept file engine/inspection flags (the app decides the lane)\n");
}

TEST(LiveCanvas, DraftsGrowRewritesAndSealsAndControlCharactersAreNotPrinted)
{
    // Builds a projection with a fixed sample range; only the session, revision, text and kind
    // vary between the calls.
    auto projection = [](std::string session, std::uint64_t revision, std::string text, std::string kind = "live_revision") {
        TranscriptProjection p;
        p.kind = std::move(kind);
        p.session_id = std::move(session);
        p.reducer_revision = revision;
        p.rendered_text = std::move(text);
        p.sample_start = 10;
        p.sample_end = 20;
        return p;
    };
    // The canvas remembers what it printed, so each expectation depends on the calls before it.
    // "Hello" to "Hello world" prints only " world", while "Hullo world" does not continue the old
    // text and is printed whole on a new line.
    LiveCanvas canvas;
    EXPECT_EQ(canvas.render(projection("session-one", 1, "Hello")), "Hello");
    EXPECT_EQ(canvas.render(projection("session-one", 2, "Hello world")), " world");
    EXPECT_EQ(canvas.render(projection("session-one", 3, "Hullo world")), "\n⟲ rev 3: Hullo world");
    // Only the escape character is dropped; the harmless rest, "[2J!", still counts as growth of
    // the draft.
    EXPECT_EQ(canvas.render(projection("session-one", 4, "Hullo world\x1b[2J!")), "[2J!");
    // A seal prints the full text again, under a heading that cuts the session to eight
    // characters, "session-".
    EXPECT_EQ(canvas.render(projection("session-one", 5, "Hullo world.", "terminal_seal")),
        "\n⏺ sealed · session session- · rev 5 · samples 10..20\nHullo world.\n\n");
    // The seal already ended with a blank line, so the next session starts without a break.
    // Session s3 then follows an unsealed draft and needs the line feed in front.
    EXPECT_EQ(canvas.render(projection("s2", 1, "Next")), "Next");
    EXPECT_EQ(canvas.render(projection("s3", 1, "Other")), "\nOther");
    EXPECT_EQ(canvas.render(projection("s3", 2, "", "terminal_seal")), "\n⏺ sealed · session s3 · rev 2 · samples 10..20\n\n\n");
}

TEST(TranscribeLast, PrintsTheLastTranscriptWithoutALineFeed)
{
    TempDir dir;
    auto const bus = dir / "bus.jsonl";
    auto run = [&] {
        return run_process({ palavo_program(), "transcribe", "last" }, {}, { "PALAVO_TRANSCRIPT_BUS_PATH=" + bus.string() });
    };
    auto missing = run();
    EXPECT_EQ(missing.status, 1);
    // Only the start is compared, as the text after the colon gives the cause of the failure.
    EXPECT_THAT(missing.err, ::testing::StartsWith("palavo: no transcript bus at " + bus.string() + ": "));

    write_file(bus, started(1, "s1") + "\n");
    // A session that has started but has no text yet is told apart from a missing bus.
    EXPECT_EQ(run().err, "palavo: transcript bus at " + bus.string() + " holds no completed transcript yet\n");

    // An agent row sealed after the user's transcript is not the user's text;
    // a draft of a later session is.
    write_file(bus, evidence(2, "abcdefghijkl", 1, "  The words \\u001b[31mspoken.  ") + "\n"
            + sealed(5, "agent-1", "the agent's reply", "palavo.agent-reply.v1", "transcript_sealed") + "\n"
            + R"({"schema":"palavo.transcript.v1","sequence":3,"session_id":"abc","status":"session_ended","text":"not counted"})"
            + "\nnot json\n\n");
    auto found = run();
    EXPECT_EQ(found.status, 0) << found.err;
    // The spaces at both ends and the escape character go, leaving 10 + 4 + 7 = 21 characters, the
    // number in the message below. The session_ended row has a text and a higher sequence but does
    // not count, and the damaged and empty lines are passed over.
    EXPECT_EQ(found.out, "The words [31mspoken.");
    EXPECT_EQ(found.err, "palavo last: session=abcdefgh chars=21 bus=" + bus.string() + "\n");

    // The row ends in a carriage return and line feed, so this also shows that the extra character
    // does no harm.
    follow_append(bus, sealed(4, "later", "a draft", "palavo.transcript.v1", "utterance_draft") + "\r\n");
    EXPECT_EQ(run().out, "a draft");
}

TEST(TranscribeLast, LooksIntoEarlierSegmentsAndOnlyTheFinalWindow)
{
    TempDir dir;
    auto const bus = dir / "bus.jsonl";
    auto file = presentation::shared_bus_file(bus);
    ASSERT_TRUE(file);
    SystemTime day = SystemTime(std::chrono::seconds(1773576000));
    // The clock reads day by reference, so adding 24 hours below moves the bus to the next day
    // without waiting. The second append then rotates the first row into a segment.
    ASSERT_TRUE(presentation::generation::append(**file, evidence(1, "s1", 1, "yesterday's words") + "\n",
        { .clock = [&] { return day; } }));
    day += 24h;
    ASSERT_TRUE(presentation::generation::append(**file, started(1, "s2") + "\n", { .clock = [&] { return day; } }));
    auto manifest = presentation::generation::view(bus);
    // Two layers are checked: that the manifest could be read, and that there is one.
    ASSERT_TRUE(manifest && *manifest);
    ASSERT_EQ((*manifest)->segments.size(), 1u);

    // The current file holds nothing but a session start, so the text can only come from the
    // earlier segment.
    auto last = find_last_transcript(bus);
    ASSERT_TRUE(last && *last) << (last ? "none" : last.error().to_string());
    EXPECT_EQ((*last)->text, "yesterday's words");
    EXPECT_EQ((*last)->session_id, "s1");

    // A window that starts inside the first segment's row sees only whole rows after it.
    auto const total = fs::file_size(bus) + (*manifest)->segments[0].length;
    // The window covers the current file and the last 10 bytes of the segment. That piece of a row
    // is skipped, and the result is an empty success, not an error.
    auto windowed = find_last_transcript(bus, fs::file_size(bus) + 10);
    ASSERT_TRUE(windowed);
    EXPECT_FALSE(*windowed);
    // A window of exactly the total length begins at the row's first byte, so the row is whole and
    // is found.
    auto whole = find_last_transcript(bus, total);
    ASSERT_TRUE(whole && *whole);
    EXPECT_EQ((*whole)->text, "yesterday's words");
    // The rotation started the archive thread; it must be done with the folder before the folder goes.
    presentation::generation::wait_for_archives(bus);
}

} // namespace
} // namespace palavo::cli
