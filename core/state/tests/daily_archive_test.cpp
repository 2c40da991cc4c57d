/*
 * Drives the daily archive on real files in temporary folders and compares the names, bytes and
 * modes left on disk. A take goes in as an open source descriptor, a time, text and an optional
 * encoder, and comes out as audio and usually a transcript under one shared stem, plus a truth
 * card if a writer is given and succeeds. Test encoders either make encoding quick or force the
 * fallback to the source bytes. The fault tests run the archive in a child process, so a kill or a
 * file size limit spares the test runner, and the parent then inspects the folder.
 */
#include <palavo/audio/archive_encoder.h>
#include <palavo/audio/wav.h>
#include <palavo/state/audio_retention.h>
#include <palavo/state/daily_archive.h>
#include <palavo/testing/enum_names.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace palavo;
using namespace palavo::state;
using palavo::testing::names_if_present;
using palavo::testing::TempDir;

namespace {

// Archived takes carry this time, so their files land in transcriptions/2026-12-16 with names
// starting 123456, and takes with the same text compete for the same stem.
LocalDateTime const noon { 2026, 12, 16, 12, 34, 56 };

// Writes a 330 Hz sine at 16 kHz, one second long by default. The check is EXPECT because gtest's
// ASSERT macros need a function that returns void.
fs::path tone_wav(fs::path const& path, int samples = 16000)
{
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(samples));
    // The peak of 6000 stays well inside the 16-bit range, so the cast cannot overflow.
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<std::int16_t>(6000 * std::sin(2 * M_PI * 330 * double(i) / 16000));
    EXPECT_TRUE(audio::write_wav_i16(path, pcm, 16000));
    return path;
}

// O_NONBLOCK matters for the FIFO case: without it, opening a FIFO for reading would wait until
// some process opened it for writing, and the test would hang.
UniqueFd open_read(fs::path const& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)); }

// Refuses every encoding, as a missing or failing encoder would.
class RefusingEncoder final : public audio::ArchiveEncoder {
public:
    Result<void> encode_wav_to_m4a(int, int) override { return err("archive encoder failed: exit status 1"); }
};

// Writes a fixed M4A stand-in quickly (the real encoder has its own tests).
class FakeEncoder final : public audio::ArchiveEncoder {
public:
    // Ignores its input, so tests using it can check names and transcripts but not the sound. A
    // short write counts as a failure.
    Result<void> encode_wav_to_m4a(int, int output) override
    {
        return ::write(output, "m4a", 3) == 3 ? Result<void> {} : err("write");
    }
};

// Notes each transcript path it is handed and writes a "{}" card beside it, or returns an error
// without writing when built with fail set.
class RecordingTruth final : public TruthCardWriter {
public:
    explicit RecordingTruth(bool fail = false)
        : m_fail(fail)
    {
    }
    Result<fs::path> write_truth_sidecar(fs::path const& transcript) const override
    {
        // Recorded before the failure check, so the list counts attempts, not only cards written.
        seen.push_back(transcript);
        if (m_fail)
            return err("disk says no");
        auto path = transcript;
        // Appends to the whole file name instead of replacing the extension: x.txt becomes
        // x.txt.truth.json.
        path += ".truth.json";
        palavo::testing::write_file(path, "{}");
        return path;
    }
    // Mutable because the interface's write method is const, yet the test has to record calls.
    mutable std::vector<fs::path> seen;

private:
    bool m_fail;
};

// Uses lstat so a link would be judged by itself, not by its target. The mask drops the file type
// and keeps the permission, setuid, setgid and sticky bits. If lstat fails, the zeroed struct
// normally yields 0, which matches none of the expected modes.
unsigned mode_of(fs::path const& path)
{
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

} // namespace

TEST(DailyArchive, TranscriptKindSuffixesAndTheirOlderNames)
{
    using K = TranscriptKind;
    palavo::testing::expect_names_both_ways<K>({ { K::Raw, "raw" }, { K::Cloud, "cloud" },
                                                   { K::Formatted, "formatted" }, { K::Interpretation, "interpretation" },
                                                   { K::FormattingFailed, "formatting-failed" }, { K::Failed, "failed" } },
        suffix, kind_from_suffix);
    EXPECT_EQ(suffix(K(6)), "raw");
    // The older names are accepted for reading only: "ai" gives Formatted, but Formatted is
    // written as "formatted".
    EXPECT_EQ(kind_from_suffix("ai"), K::Formatted);
    EXPECT_EQ(kind_from_suffix("ai-failed"), K::FormattingFailed);
    // Matching is exact: different case, a leading space, an underscore for the hyphen or extra
    // letters all give no kind instead of a near match.
    for (auto text : { "", "Raw", "RAW", "ai_failed", "formatting_failed", "interpretations", " raw", "2" })
        EXPECT_EQ(kind_from_suffix(text), std::nullopt) << text;
}

TEST(DailyArchive, SlugTable)
{
    // A slug keeps at most three words in lower-case ASCII, joined by hyphens and cut at 30
    // characters. The 28 letters of the long word plus a hyphen leave room for just the "s" of the
    // next one. Each Han character counts as a word, so the fourth is dropped, and an invalid byte
    // such as \xff vanishes without splitting its word.
    struct Case {
        char const* text;
        char const* slug;
    } cases[] = {
        { "One two, three four", "one-two-three" },
        { "Zażółć gęślą jaźń", "zazolc-gesla-jazn" },
        { "Привет мир", "privet-mir" },
        { "?!...", "" },
        { "  ", "" },
        { "Antidisestablishmentarianism supercalifragilistic x", "antidisestablishmentarianism-s" },
        { "a\xff b", "a-b" },
        { "\tłódź  \n żółw", "lodz-zolw" },
        { "你好世界", "ni-hao-shi" },
        { "a b", "a-b" },
        { "a b c", "a-b-c" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(make_slug(c.text), c.slug) << c.text;
    // Words and characters past the first pieces change nothing, however long
    // the text and wherever a piece ends.
    std::string const long_word(1000, 'x');
    std::string han_text;
    for (int i = 0; i < 1000; ++i)
        han_text += "世";
    EXPECT_EQ(make_slug("One two three " + std::string(1 << 20, 'z')), "one-two-three");
    EXPECT_EQ(make_slug(long_word + " y"), std::string(30, 'x'));
    // The punctuation word still uses up one of the three pieces but is empty once cleaned, so
    // joining "", "ab" and "c" gives the leading hyphen.
    EXPECT_EQ(make_slug("?! " + std::string(600, ' ') + "Ab c"), "-ab-c");
    EXPECT_EQ(make_slug(han_text), "shi-shi-shi");
    // An empty slug takes its separator with it: the name is 123456_raw, not 123456__raw.
    EXPECT_EQ(build_base_name("123456", "", TranscriptKind::Raw), "123456_raw");
    EXPECT_EQ(build_base_name("123456", "a-b", TranscriptKind::Failed), "123456_a-b_failed");
}

TEST(DailyArchive, StemKindTable)
{
    // The stem is read from its end: an optional index, then a kind word. In "x_2" no kind
    // precedes the number, so the 2 stays part of the stem and the kind is the fallback passed as
    // second argument. A trailing underscore after a kind gives an empty index, which differs from
    // having none. "raw" alone stays a stem because nothing stands before it.
    struct Case {
        char const* stem;
        StemKind expected;
    } cases[] = {
        { "x_formatted_2", { "x", TranscriptKind::Formatted, "2" } },
        { "x_2", { "x_2", TranscriptKind::Raw, std::nullopt } },
        { "x_ai", { "x", TranscriptKind::Formatted, std::nullopt } },
        { "x_ai-failed", { "x", TranscriptKind::FormattingFailed, std::nullopt } },
        { "120000_hello_raw_", { "120000_hello", TranscriptKind::Raw, "" } },
        { "120000_failed", { "120000", TranscriptKind::Failed, std::nullopt } },
        { "raw", { "raw", TranscriptKind::Raw, std::nullopt } },
        { "a_Raw", { "a_Raw", TranscriptKind::Raw, std::nullopt } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(split_kind_and_index(c.stem, TranscriptKind::Raw), c.expected) << c.stem;
}

TEST(DailyArchive, ArchivesM4aAndTranscriptWithPrivateModes)
{
    auto log = palavo::testing::log_capture("info");
    TempDir dir;
    auto data = dir / "data";
    auto source = tone_wav(dir / "take.wav");
    auto fd = open_read(source);
    RecordingTruth truth;
    // With a null encoder the archive does real encoding, which the ffprobe check at the end
    // confirms.
    auto take = archive_session_take({ data, noon, nullptr }, fd.get(),
        SessionTranscriptArchive::from_committed("  One two, three four \n"), &truth);
    ASSERT_TRUE(take);
    auto day = data / "transcriptions" / "2026-12-16";
    // The log names the take by its time: no dictated word reaches it.
    EXPECT_TRUE(log->mentions("daily archive retained " + (day / "123456_….m4a").string()));
    EXPECT_FALSE(log->mentions("one-two")) << log->text();
    EXPECT_EQ(take->audio, day / "123456_one-two-three_raw.m4a");
    // Surrounding spaces and the newline are trimmed from the stored text, while its case and
    // comma are kept; only the file name uses the slug.
    EXPECT_EQ(palavo::testing::read_file(day / "123456_one-two-three_raw.txt"), "One two, three four");
    ASSERT_EQ(truth.seen.size(), 1u);
    EXPECT_EQ(truth.seen[0], day / "123456_one-two-three_raw.txt");
    EXPECT_EQ(take->truth, day / "123456_one-two-three_raw.txt.truth.json");
    // Comparing the exact set also proves that no hidden reservation or staging file outlives a
    // successful take.
    EXPECT_EQ(names_if_present(day),
        (std::set<std::string> { "123456_one-two-three_raw.m4a", "123456_one-two-three_raw.txt",
            "123456_one-two-three_raw.txt.truth.json" }));
    // Every folder level the archive creates must be private to the owner, not just the day
    // folder.
    for (auto const& folder : { data, data / "transcriptions", day })
        EXPECT_EQ(mode_of(folder), 0700u) << folder;
    EXPECT_EQ(mode_of(take->audio), 0600u);

    // Reads the codec from the stream itself, since the .m4a extension alone proves nothing. This
    // needs ffprobe on the machine running the tests.
    auto probe = palavo::testing::run_process({ "ffprobe", "-v", "error", "-show_entries", "stream=codec_name",
        "-of", "default=nw=1:nk=1", take->audio.string() });
    EXPECT_EQ(probe.out, "aac\n");
}

TEST(DailyArchive, StemsNeverCollide)
{
    TempDir dir;
    auto data = dir / "data";
    auto source = tone_wav(dir / "take.wav");
    FakeEncoder encoder;
    // Opens the source anew for each take, so no take starts from a reading position left by the
    // one before.
    auto archive = [&](std::string const& text) {
        auto fd = open_read(source);
        return archive_session_take({ data, noon, &encoder }, fd.get(), SessionTranscriptArchive::from_committed(text), nullptr);
    };
    auto day = data / "transcriptions" / "2026-12-16";
    ASSERT_TRUE(archive("hello"));
    ASSERT_TRUE(archive("hello"));
    // A stale reservation left by a crash, and a transcript without its audio, are both skipped.
    palavo::testing::write_file(day / ".123456_hello_raw_2.reserve", "");
    palavo::testing::write_file(day / "123456_hello_raw_3.txt", "old");
    // The first two takes got no index and index 1. Index 2 is held by the reservation and 3 by
    // the lone transcript, so this take must land on 4, and the older files must stay.
    ASSERT_TRUE(archive("hello"));
    EXPECT_EQ(names_if_present(day),
        (std::set<std::string> { "123456_hello_raw.m4a", "123456_hello_raw.txt", "123456_hello_raw_1.m4a",
            "123456_hello_raw_1.txt", ".123456_hello_raw_2.reserve", "123456_hello_raw_3.txt",
            "123456_hello_raw_4.m4a", "123456_hello_raw_4.txt" }));
}

TEST(DailyArchive, NoSpeechCases)
{
    TempDir dir;
    auto data = dir / "data";
    auto source = tone_wav(dir / "take.wav");
    FakeEncoder encoder;
    RecordingTruth truth;
    auto day = data / "transcriptions" / "2026-12-16";
    {
        auto fd = open_read(source);
        // Text that is blank after trimming still counts as a committed transcript: it gets the
        // no-speech slug, the failed kind, an empty .txt and a truth card.
        auto take = archive_session_take({ data, noon, &encoder }, fd.get(), SessionTranscriptArchive::from_committed(" \n "), &truth);
        ASSERT_TRUE(take);
        EXPECT_EQ(take->audio.filename(), "123456_no-speech_failed.m4a");
        EXPECT_EQ(palavo::testing::read_file(day / "123456_no-speech_failed.txt"), "");
    }
    {
        auto fd = open_read(source);
        // Here there is no transcript at all, so the name has no slug, no .txt is written and the
        // truth writer is not called.
        auto take = archive_session_take({ data, noon, &encoder }, fd.get(),
            SessionTranscriptArchive::no_speech_because("coverage_refused"), &truth);
        ASSERT_TRUE(take);
        EXPECT_EQ(take->audio.filename(), "123456_failed.m4a");
        EXPECT_FALSE(take->truth);
        EXPECT_FALSE(fs::exists(day / "123456_failed.txt"));
    }
    // One call in total: the blank transcript made it, the refused take did not.
    EXPECT_EQ(truth.seen.size(), 1u);
}

TEST(DailyArchive, RefusedEncodingArchivesTheSourceBytes)
{
    TempDir dir;
    auto data = dir / "data";
    auto source = tone_wav(dir / "take.wav");
    // These bytes have no WAV header, so real encoding has nothing it can decode.
    palavo::testing::write_file(dir / "noise.wav", std::string(5000, '\x33'));
    RefusingEncoder refusing;
    // Two ways into the same fallback: an encoder that refuses a good WAV, and real encoding given
    // a source that is not one. Either way the recording must survive byte for byte.
    struct Case {
        fs::path source;
        audio::ArchiveEncoder* encoder;
    } cases[] = { { source, &refusing }, { dir / "noise.wav", nullptr } };
    for (auto const& c : cases) {
        auto fd = open_read(c.source);
        RecordingTruth failing(true);
        // Both rounds share the folder, time and text, so the second has to take another stem; the
        // checks therefore look at the extension and bytes, not the name.
        auto take = archive_session_take({ data, noon, c.encoder }, fd.get(), SessionTranscriptArchive::from_committed("x"), &failing);
        ASSERT_TRUE(take);
        EXPECT_EQ(take->audio.extension(), ".wav");
        EXPECT_EQ(palavo::testing::read_file(take->audio), palavo::testing::read_file(c.source));
        EXPECT_FALSE(take->truth); // a failed truth card only loses the truth path
    }
}

TEST(DailyArchive, RefusalsWriteNothingAndKeepTheSource)
{
    TempDir dir;
    auto source = tone_wav(dir / "take.wav");
    auto original = palavo::testing::read_file(source);
    FakeEncoder encoder;

    // A directory or a FIFO as the source: refused before any folder exists.
    ::mkfifo((dir / "fifo").c_str(), 0600);
    for (auto const& special : { dir.path(), dir / "fifo" }) {
        auto fd = open_read(special);
        // Both opens must succeed, or the refusal below would come from a bad descriptor and not
        // from the check of the file's type.
        ASSERT_TRUE(fd);
        auto saved = daily_archive::save(dir / "data", fd.get(), noon, "s", std::nullopt, encoder);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().to_string(), "archive source must be regular");
        EXPECT_FALSE(fs::exists(dir / "data"));
    }

    // A transcript the history could not read back: nothing is archived.
    {
        auto fd = open_read(source);
        // One byte over the limit, the smallest text that has to be refused.
        std::string const text(daily_archive::transcript_read_limit + 1, 'a');
        auto saved = daily_archive::save(dir / "data", fd.get(), noon, "s", text, encoder);
        ASSERT_FALSE(saved);
        EXPECT_TRUE(saved.error().is(ErrorKind::too_large));
        // The missing data folder shows that the size is checked before anything is created.
        EXPECT_FALSE(fs::exists(dir / "data"));
    }

    // A link in place of "transcriptions": nothing is written through it.
    fs::create_directories(dir / "data");
    fs::create_directory(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "data" / "transcriptions");
    auto fd = open_read(source);
    EXPECT_FALSE(archive_session_take({ dir / "data", noon, &encoder }, fd.get(), SessionTranscriptArchive::from_committed("x"), nullptr));
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    // Checked last, so it covers the oversized transcript and the linked folder alike.
    EXPECT_EQ(palavo::testing::read_file(source), original);
}

TEST(DailyArchive, FullDiskFailsWithoutPartialFinalNames)
{
    TempDir dir;
    auto source = tone_wav(dir / "take.wav", 160000);
    auto data = dir / "data";
    // The size limit and the signal setting apply to a whole process, so they are confined to a
    // child. With SIGXFSZ ignored, a write past the limit fails with an error instead of killing
    // the process, which lets the archive's own cleanup run.
    int status = palavo::testing::run_in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // The disk fills once the audio is being staged in the day folder, so
        // the snapshot in the temporary folder still succeeds and the failure
        // is the day folder's own.
        static bool disk_filled = false;
        // The flag is static, so the callback can set it without capturing anything.
        daily_archive::set_fault_point([](std::string_view step) {
            if (step != "audio staging opened")
                return;
            rlimit limit { 4096, 4096 };
            ::setrlimit(RLIMIT_FSIZE, &limit);
            disk_filled = true;
        });
        // Refusal forces the copy of the source, whose 160000 samples take 320000 bytes and so
        // cross the 4096-byte limit. The three bytes of FakeEncoder would fit and nothing would
        // fail.
        RefusingEncoder encoder;
        auto fd = open_read(source);
        auto take = archive_session_take({ data, noon, &encoder }, fd.get(), SessionTranscriptArchive::from_committed("x"), nullptr);
        EXPECT_TRUE(disk_filled);
        // Zero needs both a failed take and a fault point that fired; otherwise a renamed step
        // would let the test pass without any full disk.
        return take || !disk_filled ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
    auto const day = data / "transcriptions" / "2026-12-16";
    EXPECT_TRUE(fs::is_directory(day));
    // The day folder itself may stay, but it must be empty, hidden names included.
    for (auto const& name : names_if_present(day))
        ADD_FAILURE() << "left behind: " << name;
    EXPECT_EQ(palavo::testing::read_file(source).size(), fs::file_size(source));
}

TEST(DailyArchive, CrashAtEveryStepLeavesWholeFilesOrHiddenLeftovers)
{
    TempDir dir;
    auto source = tone_wav(dir / "take.wav");
    auto original = palavo::testing::read_file(source);
    // The repair's pass also sweeps the encoder's staging in the temporary folder.
    fs::create_directories(dir / "tmp");
    // Set before the fork, so the child that crashes and the parent that repairs use the same
    // temporary folder.
    palavo::testing::ScopedEnv tmpdir("TMPDIR", (dir / "tmp").string());
    for (char const* step : { "audio staged", "audio flushed", "transcript flushed" }) {
        SCOPED_TRACE(step);
        // Each step gets its own data folder, so leftovers of one crash cannot affect the next
        // round.
        auto data = dir / step;
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child must never return into the test runner: it dies at the chosen step or leaves
        // through _exit.
        if (pid == 0) {
            daily_archive::set_fault_point(palavo::testing::kill_at_step(step));
            RefusingEncoder encoder;
            auto fd = open_read(source);
            archive_session_take({ data, noon, &encoder }, fd.get(), SessionTranscriptArchive::from_committed("hello there"), nullptr);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Death by SIGKILL proves that the step was reached. A normal exit would mean the fault
        // point never fired.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        auto day = data / "transcriptions" / "2026-12-16";
        // The hidden name carries the process id of the writer, so the parent rebuilds it from the
        // value fork returned.
        auto const flushed = fmt::format(".123456_hello-there_raw.txt.{}.flushed", pid);
        // Right after the crash, hidden leftovers are allowed, but a file under a final name must
        // already be complete.
        for (auto const& name : names_if_present(day)) {
            if (name == ".123456_hello-there_raw.reserve" || name == flushed || (name.starts_with(".archive-") && name.ends_with(".tmp")))
                continue;
            if (name == "123456_hello-there_raw.wav")
                EXPECT_EQ(palavo::testing::read_file(day / name), original);
            else if (name == "123456_hello-there_raw.txt")
                EXPECT_EQ(palavo::testing::read_file(day / name), "hello there");
            else
                ADD_FAILURE() << "unexpected " << name;
        }
        // The next start mends the folder: a flushed transcript joins its audio, no leftover stays.
        ASSERT_TRUE(retention::maintain(data, config::AudioRetention::Forever, 2'000'000'000));
        // Only a crash after the transcript was flushed leaves a take that can be completed. For
        // the two earlier steps the repair must empty the folder.
        std::set<std::string> expected;
        if (step == std::string_view("transcript flushed"))
            expected = { "123456_hello-there_raw.wav", "123456_hello-there_raw.txt" };
        EXPECT_EQ(names_if_present(day), expected);
        if (expected.contains("123456_hello-there_raw.txt")) {
            EXPECT_EQ(palavo::testing::read_file(day / "123456_hello-there_raw.txt"), "hello there");
        }
        // The next take of the same stem moves on past what was published.
        FakeEncoder encoder;
        auto fd = open_read(source);
        auto next = archive_session_take({ data, noon, &encoder }, fd.get(), SessionTranscriptArchive::from_committed("hello there"), nullptr);
        ASSERT_TRUE(next);
        // An emptied folder gives the plain stem again, so the old reservation no longer blocks
        // it. After a published take the index moves to 1, even though that audio is .wav and this
        // one .m4a.
        EXPECT_EQ(next->audio.filename(), expected.empty() ? "123456_hello-there_raw.m4a" : "123456_hello-there_raw_1.m4a");
    }
}

TEST(DailyArchive, DescriptorWalkRefusals)
{
    TempDir dir;
    UniqueFd root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // open_at takes exactly one plain name; anything that could stay in place, climb up or cross
    // several levels is refused.
    for (char const* name : { "", ".", "..", "a/b" }) {
        auto opened = daily_archive::open_at(root.get(), name, O_RDONLY);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().to_string(), "unsafe archive component") << name;
    }
    EXPECT_EQ(daily_archive::open_directory("rel/x").error().to_string(), "archive directory must be absolute");
    EXPECT_EQ(daily_archive::open_directory_below(root.get(), "../b").error().to_string(),
        "archive directory needs normal relative components");
    // The ".." is refused as written, not resolved first, even though the path is absolute.
    EXPECT_EQ(daily_archive::parent(dir / ".." / "x").error().to_string(), "archive refuses parent traversal");
}
