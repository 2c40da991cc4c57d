/*
 * Takes one finished take's WAV through retention: it is linked or copied into the sessions
 * directory, entered in the daily archive, and the two last_session aliases are pointed at it.
 * Fixture lays out a configuration directory with one source WAV, and most cases go through its
 * retain() and then compare inodes, link texts and directory listings. Cases that read a receipt
 * open the capture with begin_capture, let the leases go and call finish_capture, in that order.
 * Crash and race cases steer the call through the named steps of the daily archive's fault point,
 * a hook that threads of the process share.
 */
#include <palavo/take_stop/session_audio_retention.h>

#include <palavo/audio/wav.h>
#include <palavo/base/crypto.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include "retention_fixture.h"

#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <set>
#include <thread>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace palavo;
using namespace palavo::controller;
using palavo::testing::names_if_present;
using palavo::testing::TempDir;
namespace retention = palavo::state::retention;

namespace {

using palavo::controller::testing::FakeEncoder;
using palavo::controller::testing::noon;
// Has 16 characters from letters, digits and dashes, so it passes the id rules checked in
// SessionIdRules. Bound by reference, so this file depends on no copy made during static
// initialisation.
std::string const& id = palavo::controller::testing::take_id;

// Returns void because the ASSERT macros need it; a failed write ends only this helper and the
// caller goes on. The default of 16000 samples is one second at 16 kHz.
void tone_wav(fs::path const& path, int samples = 16000)
{
    fs::create_directories(path.parent_path());
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(samples));
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<std::int16_t>(6000 * std::sin(2 * M_PI * 330 * double(i) / 16000));
    ASSERT_TRUE(audio::write_wav_i16(path, pcm, 16000));
}

// Uses lstat, so a symbolic link reports its own inode and not its target's. Equal inodes from two
// calls on one file system therefore prove a hard link. A missing path records a failure and
// yields a zeroed struct.
struct stat stat_of(fs::path const& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Gives the link's text as stored, without resolving it, so a relative or dangling target can be
// compared too. A regular file and a missing path both give the placeholder.
std::string link_target(fs::path const& path)
{
    std::error_code ec;
    auto target = fs::read_symlink(path, ec);
    return ec ? std::string("<not a link>") : target.string();
}

// A directory on a file system other than the one of the temporary folder
// (tmpfs), where a hard link to the configuration directory cannot exist.
std::optional<fs::path> other_volume_dir()
{
    struct stat shm {};
    struct stat tmp {};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(fs::temp_directory_path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev
        || ::access("/dev/shm", W_OK) != 0)
        return std::nullopt;
    // The process id and a fresh UUID keep parallel runs apart. This directory lies outside the
    // fixture's TempDir, so the caller has to remove it.
    auto dir = fs::path("/dev/shm") / fmt::format("palavo-retention-{}-{}", ::getpid(), Uuid::v4().to_string());
    fs::create_directories(dir);
    return dir;
}

// The member order matters: config is built from dir, and source and day from config, before the
// constructor body writes the WAV. The day name repeats the date in noon, and 12:34:56 gives the
// 123456 that archive names start with.
struct Fixture {
    TempDir dir;
    fs::path config = dir / "config";
    fs::path source = config / "takes" / "palavo_recording_1.wav";
    fs::path day = config / "transcriptions" / "2026-12-16";
    FakeEncoder encoder;
    take_truth::TakeTruth truth = take_truth::TakeTruth::unavailable_evidence(id, 1);

    Fixture() { tone_wav(source); }
    // Carries the address of this fixture's encoder, so the target must not outlive the fixture.
    RetentionTarget target() { return { config, noon, &encoder }; }
    // The session text may differ from the plain id, for example with a ":stopping" suffix or an
    // invalid id, while truth stays tied to id. Callers that don't want the transcript path leave
    // the pointer null, and the out parameter then goes to a local that is dropped.
    Result<void> retain(fs::path const& from, state::SessionTranscriptArchive const& archive, std::string_view session = id,
        retention::CaptureLease* lease = nullptr, std::optional<fs::path>* transcript = nullptr)
    {
        std::optional<fs::path> ignored;
        return retain_owned_session_audio_linked(target(), session, from, archive, truth, lease, transcript ? *transcript : ignored);
    }
    fs::path session_wav() const { return config / "sessions" / (id + ".wav"); }
    // Call it after finish_capture and after the leases are released, with a RuntimeScope alive,
    // so that the receipt has already been written on this thread.
    Result<retention::Receipt> receipt() const
    {
        return retention::Receipt::parse(palavo::testing::read_file(config / "sessions" / (id + ".audio-retention.json")));
    }
};

using RuntimeScope = palavo::controller::testing::InlineRetention;

} // namespace

TEST(SessionAudioRetention, SpokenTakeIsLinkedArchivedAliasedAndRecordedInOrder)
{
    RuntimeScope runtime;
    Fixture f;
    // A previous card lies at the truth alias as a regular file, and an older
    // session file of this id is in the way.
    palavo::testing::write_file(f.config / "last_session.wav.truth.json", "old card");
    // A zero result needs the configuration directory to be there, which the fixture's WAV has
    // seen to, and sessions not to exist yet. So this must come before the older session file is
    // written.
    ASSERT_EQ(::mkdir((f.config / "sessions").c_str(), 0700), 0);
    palavo::testing::write_file(f.session_wav(), "older");
    ASSERT_TRUE(retention::begin_capture(f.config, id, config::AudioRetention::Forever));
    auto lease = retention::capture(f.config, id);
    ASSERT_TRUE(lease);

    std::optional<fs::path> transcript;
    // The session is passed with the ":stopping" suffix, yet the paths expected below use the bare
    // id: the suffix is dropped before files are named.
    auto retained = f.retain(f.source, state::SessionTranscriptArchive::from_committed("hello there"), id + ":stopping", lease.get(),
        &transcript);
    ASSERT_TRUE(retained) << retained.error().to_string();

    // The same inode shows that the older session file was replaced by a hard link to the source,
    // not filled with a copy.
    EXPECT_EQ(stat_of(f.session_wav()).st_ino, stat_of(f.source).st_ino);
    EXPECT_TRUE(fs::is_regular_file(f.config / "sessions" / (id + ".wav.truth.json")));
    // Compares the whole directory, so a leftover temporary would fail as well. The words "hello
    // there" become hello-there in each name.
    EXPECT_EQ(names_if_present(f.day), (std::set<std::string> { "123456_hello-there_raw.m4a", "123456_hello-there_raw.txt",
                                   "123456_hello-there_raw.txt.truth.json" }));
    EXPECT_EQ(transcript, f.day / "123456_hello-there_raw.txt");
    EXPECT_EQ(link_target(f.config / "last_session.wav"), "sessions/" + id + ".wav");
    EXPECT_EQ(link_target(f.config / "last_session.wav.truth.json"), "sessions/" + id + ".wav.truth.json");
    // A regular file at the truth alias is not overwritten: it is moved to a name ending in
    // .stale.json, once, with its content intact. The middle of that name varies, so it is found
    // by prefix and suffix.
    std::vector<std::string> stale;
    for (auto const& name : names_if_present(f.config))
        if (name.starts_with("last_session.wav.truth.") && name.ends_with(".stale.json"))
            stale.push_back(name);
    ASSERT_EQ(stale.size(), 1u);
    EXPECT_EQ(palavo::testing::read_file(f.config / stale[0]), "old card");
    for (auto const& name : names_if_present(f.config / "sessions"))
        EXPECT_FALSE(name.starts_with(".retain-")) << name;

    // Release comes before finish_capture. With the inline worker the receipt is on disk when
    // these calls return, so it can be read without waiting.
    lease.reset();
    retention::finish_capture(f.config, id);
    auto receipt = f.receipt();
    ASSERT_TRUE(receipt) << receipt.error().to_string();
    std::vector<std::string> files;
    for (auto const& file : receipt->files)
        files.push_back(file.relative);
    // Vectors compare in order, so the sequence counts and not just the set. The transcript .txt
    // is not listed, which is why it outlives the audio when a take expires.
    EXPECT_EQ(files, (std::vector<std::string> { "takes/palavo_recording_1.wav", "sessions/" + id + ".wav",
                         "transcriptions/2026-12-16/123456_hello-there_raw.m4a", "sessions/" + id + ".wav.truth.json",
                         "transcriptions/2026-12-16/123456_hello-there_raw.txt.truth.json" }));
    EXPECT_FALSE(receipt->retry_protected);
}

TEST(SessionAudioRetention, NoSpeechTakeIsPlacedButLeavesTheAliasesAlone)
{
    Fixture f;
    // The target doesn't exist, which doesn't matter: the alias is judged by its text, and an
    // unchanged text shows that a take without speech did not republish it.
    ASSERT_EQ(::symlink("sessions/earlier-take-01.wav", (f.config / "last_session.wav").c_str()), 0);
    std::optional<fs::path> transcript;
    // Spaces and a newline count as no speech. The take still gets its session file and an archive
    // entry named no-speech_failed, but no transcript path comes back.
    ASSERT_TRUE(f.retain(f.source, state::SessionTranscriptArchive::from_committed("  \n"), id, nullptr, &transcript));
    EXPECT_TRUE(fs::is_regular_file(f.session_wav()));
    EXPECT_EQ(link_target(f.config / "last_session.wav"), "sessions/earlier-take-01.wav");
    // Here the sessions directory was created by the retention itself, which must keep it private
    // to the owner.
    EXPECT_EQ(stat_of(f.config / "sessions").st_mode & 0777, 0700u);
    // Looks at the link itself: plain exists() follows links and would report a dangling alias as
    // absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.config / "last_session.wav.truth.json")));
    EXPECT_FALSE(transcript);
    EXPECT_TRUE(fs::is_regular_file(f.day / "123456_no-speech_failed.m4a"));
}

// An id has 8 to 80 characters from ASCII letters, digits, dash and underscore. The pairs of 7 and
// 8 and of 80 and 81 characters pin both bounds; a dot and a two-byte UTF-8 letter are refused.
TEST(SessionAudioRetention, SessionIdRules)
{
    struct Case {
        std::string id;
        bool valid;
    } const cases[] = {
        { "abcDEF-1_9", true },
        { "abcdefg", false },
        { "abcdefgh", true },
        { std::string(80, 'a'), true },
        { std::string(81, 'a'), false },
        { "take.0001", false },
        { "take-0001-\xc3\xa9", false },
        { "", false },
    };
    // The three functions must agree on each id. The suffix is added only for the second, so the
    // empty id arrives there as ":stopping" and is still refused.
    for (auto const& c : cases) {
        EXPECT_EQ(valid_session_audio_id(c.id), c.valid) << c.id;
        EXPECT_EQ(retainable_session_id(c.id + ":stopping").has_value(), c.valid) << c.id;
        EXPECT_EQ(session_audio_path("/cfg", c.id).has_value(), c.valid) << c.id;
    }
    EXPECT_EQ(retainable_session_id("abcDEF-1_9:stopping"), "abcDEF-1_9");
    // Only one suffix is removed. What remains is "abcDEF-1_9:stopping", and its colon is not an
    // allowed character.
    EXPECT_FALSE(retainable_session_id("abcDEF-1_9:stopping:stopping"));
    EXPECT_EQ(session_audio_path("/cfg", "abcDEF-1_9"), fs::path("/cfg/sessions/abcDEF-1_9.wav"));
}

// The capture is opened under the valid id while the retention is asked for under a bad one. The
// refusal must leave no session file and no daily directory, but the receipt has to keep the
// source from expiring.
TEST(SessionAudioRetention, UnsafeIdIsRefusedBeforeAnythingOpensAndProtectsTheLease)
{
    RuntimeScope runtime;
    Fixture f;
    ASSERT_TRUE(retention::begin_capture(f.config, id, config::AudioRetention::Forever));
    for (std::string const& bad : std::vector<std::string> { "abcdefg", std::string(81, 'a'), "take.0001", "take-0001-\xc3\xa9" }) {
        // Each round takes a lease of its own, released at the end of the loop body, so four
        // refusals feed the same capture.
        auto lease = retention::capture(f.config, id);
        auto retained = f.retain(f.source, state::SessionTranscriptArchive::from_committed("hello"), bad, lease.get());
        ASSERT_FALSE(retained) << bad;
        EXPECT_EQ(retained.error().to_string(), "audio retention refused: missing or unsafe session id");
    }
    EXPECT_FALSE(fs::exists(f.config / "sessions" / (id + ".wav")));
    EXPECT_FALSE(fs::exists(f.day));
    retention::finish_capture(f.config, id);
    auto receipt = f.receipt();
    ASSERT_TRUE(receipt) << receipt.error().to_string();
    // The four refusals name the same source, which is listed once. The protected flag records
    // that the audio is still needed for another try.
    ASSERT_EQ(receipt->files.size(), 1u);
    EXPECT_EQ(receipt->files[0].relative, "takes/palavo_recording_1.wav");
    EXPECT_TRUE(receipt->retry_protected);
}

// Covers a link in a parent directory, a link as the last component, a ".." in the path, a fifo
// and a directory. Each must fail before the sessions directory or an alias appears.
TEST(SessionAudioRetention, SourcesBehindLinksOrNotRegularAreRefused)
{
    Fixture f;
    fs::create_directories(f.dir / "real");
    tone_wav(f.dir / "real" / "take.wav");
    fs::create_directory_symlink(f.dir / "real", f.dir / "linked");
    fs::create_symlink(f.dir / "real" / "take.wav", f.dir / "real" / "alias.wav");
    // A plain read-only open of a fifo blocks until a writer comes, and there is none here, so
    // this case also shows that the check does not hang.
    ASSERT_EQ(::mkfifo((f.dir / "real" / "fifo.wav").c_str(), 0600), 0);
    struct Case {
        fs::path path;
        std::string error;
    } const cases[] = {
        { f.dir / "linked" / "take.wav", fmt::format("audio retention source {} refused", (f.dir / "linked" / "take.wav").string()) },
        { f.dir / "real" / "alias.wav", fmt::format("audio retention source {} refused", (f.dir / "real" / "alias.wav").string()) },
        { f.dir / "real" / ".." / "real" / "take.wav",
            fmt::format("audio retention source {} refused: audio retention refuses parent traversal",
                (f.dir / "real" / ".." / "real" / "take.wav").string()) },
        { f.dir / "real" / "fifo.wav", "audio retention source is not a regular file" },
        { f.dir / "real", "audio retention source is not a regular file" },
    };
    for (auto const& c : cases) {
        auto retained = f.retain(c.path, state::SessionTranscriptArchive::from_committed("hello"));
        ASSERT_FALSE(retained) << c.path;
        // Only the start is compared, because the system's own error text may follow the part
        // fixed here.
        EXPECT_TRUE(retained.error().to_string().starts_with(c.error)) << retained.error().to_string();
    }
    EXPECT_FALSE(fs::exists(f.config / "sessions"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.config / "last_session.wav")));
    // A bare file name has no parent in its text and is still accepted, while "/" has no last
    // component to open.
    EXPECT_EQ(open_retention_parent("take.wav")->leaf, "take.wav");
    EXPECT_EQ(open_retention_parent("/").error().to_string(), "audio retention requires a leaf");
}

// Refusing links applies to the source path, not to the way to the configuration directory. Only
// the target goes through the link here; the source keeps its direct path, and both end on one
// file system, so a hard link is expected.
TEST(SessionAudioRetention, ConfigurationDirectoryBehindALinkedHomeStillRetains)
{
    Fixture f;
    fs::create_directory_symlink(f.dir.path(), f.dir / "home");
    RetentionTarget target { f.dir / "home" / "config", noon, &f.encoder };
    std::optional<fs::path> transcript;
    auto retained = retain_owned_session_audio_linked(target, id, f.source, state::SessionTranscriptArchive::from_committed("hello there"),
        f.truth, nullptr, transcript);
    ASSERT_TRUE(retained) << retained.error().to_string();
    EXPECT_EQ(stat_of(f.session_wav()).st_ino, stat_of(f.source).st_ino);
    EXPECT_EQ(link_target(f.config / "last_session.wav"), "sessions/" + id + ".wav");
}

TEST(SessionAudioRetention, SourceOnAnotherVolumeIsCopiedPrivately)
{
    auto volume = other_volume_dir();
    if (!volume)
        GTEST_SKIP() << "no second file system (tmpfs) here";
    // Opened before the call, at debug level, so that the fallback message can be counted.
    auto log = palavo::testing::log_capture("debug");
    Fixture f;
    auto source = *volume / "take.wav";
    fs::copy_file(f.source, source);
    auto retained = f.retain(source, state::SessionTranscriptArchive::from_committed("hello there"));
    // An EXPECT and not an ASSERT, so that a failure still reaches the removal of the second
    // volume's directory at the end.
    EXPECT_TRUE(retained) << retained.error().to_string();
    EXPECT_EQ(log->count("audio hardlink unavailable; copying pinned source"), 1u);
    auto st = stat_of(f.session_wav());
    // The copy gets its own mode of 0600 and doesn't share the source's inode, yet holds the same
    // bytes.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(st.st_ino, stat_of(source).st_ino);
    EXPECT_EQ(palavo::testing::read_file(f.session_wav()), palavo::testing::read_file(source));
    EXPECT_EQ(link_target(f.config / "last_session.wav"), "sessions/" + id + ".wav");
    fs::remove_all(*volume);
}

TEST(SessionAudioRetention, CopyCutShortByTheFileSizeLimitLeavesNoTemporary)
{
    auto volume = other_volume_dir();
    if (!volume)
        GTEST_SKIP() << "no second file system (tmpfs) here";
    Fixture f;
    auto source = *volume / "take.wav";
    // At two bytes a sample this is over 320000 bytes, far above the 4096-byte limit set below, so
    // the copy must be cut short.
    tone_wav(source, 160000);
    auto const original = palavo::testing::read_file(source);
    // A child process keeps the ignored signal, the size limit and the fault point away from the
    // other tests. With SIGXFSZ ignored, a write beyond the limit fails with an error instead of
    // killing the child.
    int status = palavo::testing::run_in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // The disk "fills" once the daily archive is done, so the failure is the copy's own.
        state::daily_archive::set_fault_point([](std::string_view step) {
            if (step != "session audio archived")
                return;
            rlimit limit { 4096, 4096 };
            ::setrlimit(RLIMIT_FSIZE, &limit);
        });
        auto retained = f.retain(source, state::SessionTranscriptArchive::from_committed("hello there"));
        // The exit status carries the verdict to the parent: 2 for an unexpected success, 3 for
        // another error text, 0 for the expected failure that names the preserved source.
        if (retained)
            return 2;
        auto text = retained.error().to_string();
        return text.starts_with(fmt::format("audio retention failed (source {} preserved): ", source.string())) ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
    // The directory may exist after the failure but must be empty, so any name in it is reported.
    for (auto const& name : names_if_present(f.config / "sessions"))
        ADD_FAILURE() << "left behind: " << name;
    EXPECT_EQ(palavo::testing::read_file(source), original);
    fs::remove_all(*volume);
}

// Kills a child at each named step, then runs the same call again in the parent, where no fault
// point is set, over whatever the child left behind.
TEST(SessionAudioRetention, KillAtEachStepKeepsTheSourceAndARerunCompletes)
{
    auto volume = other_volume_dir();
    struct Step {
        char const* name;
        bool copy;
    };
    std::vector<Step> steps { { "session audio archived", false }, { "session audio linked", false }, { "session audio placed", false },
        { "session truth written", false }, { "latest alias staged", false } };
    // The copy step is reached only when a hard link is impossible, so it needs a source on the
    // second volume.
    if (volume)
        steps.push_back({ "session audio copied", true });
    for (auto const& step : steps) {
        SCOPED_TRACE(step.name);
        Fixture f;
        auto source = f.source;
        if (step.copy) {
            source = *volume / "take.wav";
            fs::copy_file(f.source, source, fs::copy_options::overwrite_existing);
        }
        auto const original = palavo::testing::read_file(source);
        int status = palavo::testing::run_in_child([&] {
            state::daily_archive::set_fault_point(palavo::testing::kill_at_step(step.name));
            (void)f.retain(source, state::SessionTranscriptArchive::from_committed("hello there"));
            return 0;
        });
        // A child that missed the step would run to the end and return 0, so this status also
        // proves that the step name was reached.
        EXPECT_EQ(status, 128 + SIGKILL);
        EXPECT_EQ(palavo::testing::read_file(source), original);
        // The session file may or may not exist, depending on the step, but it must never be seen
        // half written under its final name.
        if (fs::exists(f.session_wav())) {
            EXPECT_EQ(palavo::testing::read_file(f.session_wav()), original);
        }
        auto rerun = f.retain(source, state::SessionTranscriptArchive::from_committed("hello there"));
        ASSERT_TRUE(rerun) << rerun.error().to_string();
        EXPECT_EQ(palavo::testing::read_file(f.session_wav()), original);
        EXPECT_EQ(link_target(f.config / "last_session.wav"), "sessions/" + id + ".wav");
        EXPECT_EQ(link_target(f.config / "last_session.wav.truth.json"), "sessions/" + id + ".wav.truth.json");
    }
    if (volume)
        fs::remove_all(*volume);
}

TEST(SessionAudioRetention, OffTakeKeepsItsLeaseAndMaintenanceExpiresItAtOnce)
{
    RuntimeScope scope;
    Fixture f;
    auto runtime = runtime::Runtime::build({ .worker_threads = 1 });
    ASSERT_TRUE(runtime);
    // The scope's retention source answers Forever, yet this take expires: the setting given when
    // the capture began is the one that counts for it.
    ASSERT_TRUE(retention::begin_capture(f.config, id, config::AudioRetention::Off));
    auto transcript = (*runtime)->handle().block_on(retain_session_audio((*runtime)->handle(), f.target(), id + ":stopping", f.source,
        state::SessionTranscriptArchive::from_committed("hello there"), f.truth));
    // Two layers are checked: the call succeeded, and it returned a transcript path.
    ASSERT_TRUE(transcript && *transcript);
    EXPECT_EQ(**transcript, f.day / "123456_hello-there_raw.txt");
    EXPECT_TRUE(fs::is_regular_file(f.session_wav()));

    retention::finish_capture(f.config, id);
    // The receipt named every file, so the pass removed exactly those and the receipt with them.
    EXPECT_FALSE(fs::exists(f.session_wav()));
    EXPECT_FALSE(fs::exists(f.source));
    EXPECT_FALSE(fs::exists(f.day / "123456_hello-there_raw.m4a"));
    EXPECT_FALSE(fs::exists(f.config / "sessions" / (id + ".audio-retention.json")));
    EXPECT_TRUE(fs::exists(f.day / "123456_hello-there_raw.txt"));
}

namespace {
// The first take holds still before its truth alias until the second take
// is done (or a bound passes): with the aliases published under one lock,
// the second take cannot get in between.
std::atomic<bool> second_done { false };
// Set only by the first take's thread, so the same hook lets the second take run through without
// waiting.
thread_local bool holds_still = false;
thread_local int alias_steps = 0;
void hold_before_truth_alias(std::string_view step)
{
    // The step occurs once for each alias. The count goes up only on the holding thread, and its
    // second occurrence is the truth alias, after the audio alias has been handled.
    if (!holds_still || step != "latest alias staged" || ++alias_steps != 2)
        return;
    // With the aliases under one lock, the second take cannot finish while the first holds still
    // here, so the bound is what lets the first go on. Without it, both would wait for each other.
    auto const bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (!second_done.load() && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
} // namespace

TEST(SessionAudioRetention, TakesFinishingTogetherLeaveBothAliasesOnOneTake)
{
    Fixture f;
    state::daily_archive::set_fault_point(hold_before_truth_alias);
    auto retain = [&](std::string const& take) {
        std::optional<fs::path> transcript;
        return retain_owned_session_audio_linked(f.target(), take, f.source, state::SessionTranscriptArchive::from_committed("hello there"),
            take_truth::TakeTruth::unavailable_evidence(take, 1), nullptr, transcript);
    };
    bool first_ok = false;
    std::thread first([&] {
        // Must be set inside the thread, since the flag is thread_local.
        holds_still = true;
        first_ok = retain("take-0001-aaaaaa").has_value();
    });
    // The second take starts once the first one is placed.
    auto const bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(f.config / "sessions" / "take-0001-aaaaaa.wav.truth.json") && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // An ASSERT would return with the thread still joinable, and destroying such a thread ends the
    // process.
    EXPECT_TRUE(retain("take-0002-bbbbbb"));
    second_done.store(true);
    first.join();
    // Cleared only after the join, while no take is running, so the hook doesn't reach later
    // tests.
    state::daily_archive::set_fault_point(nullptr);
    EXPECT_TRUE(first_ok);
    auto const audio = link_target(f.config / "last_session.wav");
    // Either take may win. What counts is that both aliases name the same one, so
    // sessions/take-0002-bbbbbb.wav has to go with sessions/take-0002-bbbbbb.wav.truth.json.
    EXPECT_EQ(link_target(f.config / "last_session.wav.truth.json"), audio + ".truth.json");
}
