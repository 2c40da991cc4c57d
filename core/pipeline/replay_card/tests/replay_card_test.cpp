/*
 * Checks how a live session becomes a replay card on disk: what the card holds, where the file
 * goes and when none may be written. The tests drive two entries: record, which builds the card,
 * hands the write to an executor and logs a warning on failure, and write_card, which returns its
 * failure to the caller. Helpers supply a snapshot, a session with or without its optional parts,
 * and a fixed clock and folder. The warning log outlives a single test, so tests that count
 * warnings empty it first.
 */
#include <palavo/replay_card/replay_card.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>

#include "snapshot_settings.h"

using namespace palavo;
using namespace palavo::replay_card;
using palavo::testing::TempDir;
namespace stdfs = std::filesystem;

namespace {

// The "replay card unavailable" warnings logged since the last call.
std::vector<std::string> unavailable_warnings()
{
    auto capture = palavo::testing::log_capture("warn");
    auto lines = capture->lines_containing("replay card unavailable");
    // The lines are taken before the log is cleared, so a warning is returned once. Tests also
    // call this with the result dropped, to forget what was logged earlier.
    capture->clear();
    return lines;
}

std::shared_ptr<config::RuntimeSettingsSnapshot const> make_snapshot(stdfs::path const& directory)
{
    auto inputs = std::make_shared<config::CapturedRuntimeInputs>(calibration::SealedEnergyCalibration::load(directory / "energy-calibration.json"));
    inputs->settings_path = directory / "settings.json";
    inputs->energy_calibration_path = directory / "energy-calibration.json";
    inputs->loaded_at_unix_ms = 1'700'000'000'000;
    inputs->config.stt_live_api_key = "live-SECRET";
    inputs->lane_credentials["openai-responses"] = { std::string("sk-SECRET"), false };
    inputs->env["FORMATTING_LEVEL"] = config::CapturedEnvValue::set("smart");
    return std::make_shared<config::RuntimeSettingsSnapshot const>(config::runtime_snapshot_from_captured(std::move(inputs)));
}

// Leaves the device, language, silence and the live lanes unset, so the card shows what it writes
// for absent options. With a null snapshot the settings object is still there but holds none,
// which is the case record must refuse.
streaming::LiveSessionInputs bare_session(std::string id, std::shared_ptr<config::RuntimeSettingsSnapshot const> snapshot)
{
    streaming::LiveSessionInputs inputs;
    inputs.session_id = std::move(id);
    auto settings = std::make_shared<test::SnapshotSettings>();
    settings->snapshot = std::move(snapshot);
    inputs.snapshot = settings;
    inputs.capture_epoch = 3;
    inputs.native_rate = 48000;
    inputs.layer1 = streaming::Layer1Decision::disarmed("apple_only");
    return inputs;
}

streaming::LiveSessionInputs full_session(std::string id, std::shared_ptr<config::RuntimeSettingsSnapshot const> snapshot)
{
    auto inputs = bare_session(std::move(id), std::move(snapshot));
    inputs.device_name = "USB Mic";
    inputs.language = "pl";
    inputs.utterance_silence_sec = 0.8f;
    inputs.capture_turn = streaming::CaptureTurnIntent::SingleTurn;
    inputs.layer1 = streaming::Layer1Decision::local_tail_patch({ config::LocalTailPatchDisposition::Kind::ArmedDefault, 0 });
    // The card only asks whether a live formatter lane is present.
    static auto const owner = std::make_shared<int>(0);
    // The aliasing constructor gives a non-null pointer that shares ownership of an int. Only its
    // presence may be tested; no agent lives at that address, so nothing may call through it.
    inputs.live_vez = std::shared_ptr<llm::FormattingAgent>(owner, reinterpret_cast<llm::FormattingAgent*>(owner.get()));
    inputs.lifecycle = streaming::recorder_lifecycle_channel().second;
    inputs.finalized_archive = streaming::make_channel<streaming::FinalizedArchiveResult>().second;
    return inputs;
}

RecordDeps inline_deps(stdfs::path const& config_dir, std::chrono::system_clock::time_point now)
{
    // The lambdas hold their own copies, so the result may outlive the arguments. With the inline
    // executor the write is done when record returns, and a test can look at the file straight
    // away.
    return { inline_executor(), [config_dir] { return config_dir; }, [now] { return now; } };
}

std::chrono::system_clock::time_point at_ms(std::int64_t ms)
{
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

// Needs the ordered JSON type; the library's default type would give the keys sorted by name and
// hide the writer's order.
std::vector<std::string> keys_of(nlohmann::ordered_json const& object)
{
    std::vector<std::string> keys;
    for (auto const& [key, value] : object.items())
        keys.push_back(key);
    return keys;
}

} // namespace

TEST(ReplayCard, RecordsTheSessionOnceWithALineFeedAndMode0600)
{
    (void)unavailable_warnings();
    TempDir temp;
    auto snapshot = make_snapshot(temp.path());
    auto const config_dir = temp.path() / "config";
    record(full_session("take-0001", snapshot), inline_deps(config_dir, at_ms(1'700'000'000'123)));

    auto const path = config_dir / "sessions" / "take-0001.replay-card.json";
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type but keeps the set-user-ID, set-group-ID and sticky bits, so
    // none of those may be set either.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    auto const text = palavo::testing::read_file(path);
    ASSERT_TRUE(text.ends_with("}\n"));
    EXPECT_TRUE(text.starts_with("{\n  \"schema\": \"palavo.replay-card.v1\",\n  \"session_id\": \"take-0001\",\n"));
    // The f32 setting in its shortest form, not widened to its double expansion.
    EXPECT_THAT(text, ::testing::HasSubstr("\n  \"utterance_silence_sec\": 0.8,\n"));
    EXPECT_EQ(text.find("SECRET"), std::string::npos);

    auto card = nlohmann::ordered_json::parse(text);
    EXPECT_THAT(keys_of(card),
        ::testing::ElementsAre("schema", "session_id", "capture_epoch", "written_at_unix_ms", "build", "sample_rate", "capture_device_name",
            "language", "utterance_silence_sec", "capture_turn", "layer1", "live_formatter", "lifecycle_events", "terminal_archive",
            "settings_digest", "settings"));
    EXPECT_EQ(card["capture_epoch"], 3);
    EXPECT_EQ(card["written_at_unix_ms"], 1'700'000'000'123);
    EXPECT_EQ(card["build"].dump(), R"({"core_version":"0.18.0","app_commit":null})");
    EXPECT_EQ(card["sample_rate"], 48000);
    EXPECT_EQ(card["capture_device_name"], "USB Mic");
    EXPECT_EQ(card["language"], "pl");
    EXPECT_EQ(card["capture_turn"], "single_turn");
    EXPECT_EQ(card["layer1"], "local_tail_patch:armed_default");
    EXPECT_EQ(card["live_formatter"], true);
    EXPECT_EQ(card["lifecycle_events"], true);
    EXPECT_EQ(card["terminal_archive"], true);
    EXPECT_EQ(card["settings_digest"], snapshot->digest);
    // Built here a second time from the same inputs, so the card has to hold the whole redacted
    // record and not a selection of it.
    auto const record_text = config::CapturedInputsRecord::redacted(*snapshot->captured).to_json_text(false);
    ASSERT_TRUE(record_text);
    EXPECT_EQ(card["settings"], nlohmann::ordered_json::parse(*record_text));
    EXPECT_EQ(card["settings"]["values"]["stt_live_api_key"], "<redacted:present>");
    EXPECT_TRUE(unavailable_warnings().empty());
}

TEST(ReplayCard, AbsentOptionsAreNullAndAClockBeforeTheEpochIsZero)
{
    TempDir temp;
    auto const config_dir = temp.path() / "config";
    // Five seconds before the epoch: the time is held at 0 instead of going negative.
    record(bare_session("take-0002", make_snapshot(temp.path())), inline_deps(config_dir, at_ms(-5000)));
    auto card = nlohmann::ordered_json::parse(palavo::testing::read_file(config_dir / "sessions" / "take-0002.replay-card.json"));
    EXPECT_EQ(card["written_at_unix_ms"], 0);
    EXPECT_EQ(card["capture_device_name"], nullptr);
    EXPECT_EQ(card["language"], nullptr);
    EXPECT_EQ(card["utterance_silence_sec"], nullptr);
    EXPECT_EQ(card["capture_turn"], "hands_free");
    EXPECT_EQ(card["layer1"], "disarmed");
    EXPECT_EQ(card["live_formatter"], false);
    EXPECT_EQ(card["lifecycle_events"], false);
    EXPECT_EQ(card["terminal_archive"], false);
}

TEST(ReplayCard, ASecondCardForOneSessionIsNotWritten)
{
    (void)unavailable_warnings();
    TempDir temp;
    auto snapshot = make_snapshot(temp.path());
    auto const config_dir = temp.path() / "config";
    record(full_session("take-0003", snapshot), inline_deps(config_dir, at_ms(1000)));
    auto const path = config_dir / "sessions" / "take-0003.replay-card.json";
    auto const first = palavo::testing::read_file(path);

    // Same id, other content and a later clock, so an overwrite would change the bytes compared
    // next. The refusal shows up as one warning.
    record(bare_session("take-0003", snapshot), inline_deps(config_dir, at_ms(2000)));
    EXPECT_EQ(palavo::testing::read_file(path), first);
    auto warnings = unavailable_warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], ::testing::HasSubstr("kind=already_exists"));
}

TEST(ReplayCard, SessionIdsFollowTheSessionFileNameRule)
{
    TempDir temp;
    auto snapshot = make_snapshot(temp.path());
    struct Case {
        std::string id;
        bool written;
    };
    // An accepted id has 8 to 80 characters, taken from letters, digits, hyphen and underscore.
    // Lengths 7 and 81 are refused, 8 and 80 pass. The ids with a slash, space or dot are long
    // enough, so it is their characters that get them refused.
    std::vector<Case> const cases {
        { "abcd/efgh", false },
        { "../../../etc/x", false },
        { "1234567", false },
        { std::string(81, 'a'), false },
        { "take 0001", false },
        { "take.0001", false },
        { "", false },
        { "12345678", true },
        { std::string(80, 'Z'), true },
        { "A-b_9-z_", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        (void)unavailable_warnings();
        // Each case has its own folder, numbered by its place in the vector, so a folder left by
        // an accepted id cannot upset the check that none was made. The subtraction needs c to be
        // a reference into cases, not a copy.
        auto const config_dir = temp.path() / ("config-" + std::to_string(&c - cases.data()));
        record(bare_session(c.id, snapshot), inline_deps(config_dir, at_ms(1000)));
        if (c.written) {
            EXPECT_TRUE(stdfs::is_regular_file(config_dir / "sessions" / (c.id + ".replay-card.json")));
            EXPECT_TRUE(unavailable_warnings().empty());
        } else {
            // Refused before any directory is made.
            EXPECT_FALSE(stdfs::exists(config_dir));
            auto warnings = unavailable_warnings();
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_THAT(warnings[0], ::testing::HasSubstr("kind=invalid_input"));
        }
    }
}

TEST(ReplayCard, TheWriteRunsOnTheExecutorWithoutTheCaller)
{
    TempDir temp;
    auto const config_dir = temp.path() / "config";
    std::vector<std::function<void()>> queued;
    RecordDeps deps = inline_deps(config_dir, at_ms(1000));
    deps.executor = [&](std::function<void()> work) { queued.push_back(std::move(work)); };
    {
        // The session ends with this block, before the work runs, so the queued work must not
        // depend on the session still being alive.
        auto session = full_session("take-0004", make_snapshot(temp.path()));
        record(session, deps);
    }
    // The card was built from the session; nothing touched the disk yet.
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_FALSE(stdfs::exists(config_dir));
    queued[0]();
    auto card = nlohmann::ordered_json::parse(palavo::testing::read_file(config_dir / "sessions" / "take-0004.replay-card.json"));
    EXPECT_EQ(card["language"], "pl");
}

TEST(ReplayCard, ASessionWithoutARuntimeSnapshotGetsNoCard)
{
    (void)unavailable_warnings();
    TempDir temp;
    auto const config_dir = temp.path() / "config";
    bool ran = false;
    RecordDeps deps = inline_deps(config_dir, at_ms(1000));
    deps.executor = [&](std::function<void()>) { ran = true; };
    record(bare_session("take-0005", nullptr), deps);
    EXPECT_FALSE(ran);
    auto warnings = unavailable_warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], ::testing::HasSubstr("kind=invalid_input"));
}

TEST(ReplayCard, WhatStandsInTheWayIsLeftAlone)
{
    TempDir temp;
    auto card = ReplayCard::of_session(full_session("take-0006", make_snapshot(temp.path())), at_ms(1000));
    ASSERT_TRUE(card);
    struct Case {
        char const* name;
        std::function<void(stdfs::path const& config_dir)> make;
        std::string kept; // a path relative to the configuration directory that must be unchanged
    };
    // The first case blocks the sessions folder, the other two the card's own name. Writing
    // through the link would put the card into target, which is why target is watched there and
    // not the link.
    std::vector<Case> const cases {
        { "sessions is a file", [](auto const& dir) { stdfs::create_directories(dir); palavo::testing::write_file(dir / "sessions", "x"); }, "sessions" },
        { "a FIFO at the card",
            [](auto const& dir) {
                stdfs::create_directories(dir / "sessions");
                ASSERT_EQ(::mkfifo((dir / "sessions" / "take-0006.replay-card.json").c_str(), 0600), 0);
            },
            "sessions/take-0006.replay-card.json" },
        { "a link at the card",
            [](auto const& dir) {
                stdfs::create_directories(dir / "sessions");
                palavo::testing::write_file(dir / "target", "x");
                stdfs::create_symlink(dir / "target", dir / "sessions" / "take-0006.replay-card.json");
            },
            "target" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const dir = temp.path() / c.name;
        c.make(dir);
        auto const kept = dir / c.kept;
        auto const type_before = stdfs::symlink_status(kept).type();
        auto written = write_card(*card, dir);
        ASSERT_FALSE(written);
        EXPECT_EQ(stdfs::symlink_status(kept).type(), type_before);
        // The FIFO is left out because opening it for reading would wait for a writer that never
        // comes.
        if (stdfs::is_regular_file(stdfs::symlink_status(kept))) {
            EXPECT_EQ(palavo::testing::read_file(kept), "x");
        }
    }
}

TEST(ReplayCard, AWriteCutShortLeavesNoPartialCard)
{
    TempDir temp;
    auto card = ReplayCard::of_session(full_session("take-0007", make_snapshot(temp.path())), at_ms(1000));
    ASSERT_TRUE(card);
    auto const config_dir = temp.path() / "config";
    // The folder is made beforehand, so the failure falls on writing the card and not on creating
    // its folder.
    stdfs::create_directories(config_dir / "sessions");
    // The limit and the ignored signal apply to a whole process, so they are set in a child and
    // leave the other tests alone. The result tells what went wrong: 2 the limit could not be set,
    // 3 the write succeeded, 4 a file was left behind.
    int status = palavo::testing::run_in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // No file may grow past 64 bytes, far less than a card. With SIGXFSZ ignored, a write
        // beyond that fails with EFBIG instead of ending the process, so write_card can return its
        // error.
        rlimit limit { 64, 64 };
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 2;
        auto written = write_card(*card, config_dir);
        if (written)
            return 3;
        return stdfs::exists(config_dir / "sessions" / "take-0007.replay-card.json") ? 4 : 0;
    });
    EXPECT_EQ(status, 0);
}
