/*
 * Brings closed takes to their final outcome: a text, a refusal by the ledger, or a stop failure,
 * with the audio retained where the outcome calls for it. TerminalSettlementFixture writes a
 * one-second WAV, wraps it in a ClosedTake and settles it on its own runtime, with timings short
 * enough for timeouts to happen inside a test. ScriptedSink plays a presentation that answers late
 * or not at all. Where a receipt is checked, begin_capture comes before the settlement and
 * receipt(), which finishes the capture, after it. The other cases call the recovery, observer,
 * delivery and archive helpers directly.
 */
#include <palavo/take_stop/terminal_settlement.h>

#include <palavo/audio/wav.h>
#include <palavo/pipeline_contracts/event_sink.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include "retention_fixture.h"

#include <atomic>
#include <cmath>
#include <future>
#include <unistd.h>

using namespace palavo;
using namespace palavo::controller;
using palavo::testing::TempDir;
namespace retention = palavo::state::retention;
using EndReason = presentation::TranscriptSessionEndReason;

namespace {

using palavo::controller::testing::FakeEncoder;
using palavo::controller::testing::noon;
std::string const& terminal_settlement_id = palavo::controller::testing::take_id;

// A presentation that publishes after `silent_waits` drains (never when negative).
class ScriptedSink final : public pipeline::EventSink {
public:
    explicit ScriptedSink(int silent_waits)
        : m_silent(silent_waits)
    {
    }
    pipeline::PresentationWait wait_presentation_published(std::string_view, std::uint64_t) override
    {
        waits.fetch_add(1);
        // With 2, the first and second calls find 2 and 1 and stay silent; the third finds 0 and
        // gets a ready answer. A negative start never gets past the first test.
        if (m_silent < 0 || m_silent-- > 0) {
            // The promise is kept because destroying it without a value would make its future
            // ready with a broken-promise error, and the wait would end instead of staying silent.
            m_pending.emplace_back();
            return m_pending.back().get_future();
        }
        return pipeline::ready_presentation_wait({});
    }
    void on_event(pipeline::EngineEvent const&) override { }
    // Counts silent and answered calls alike. Atomic, since the settlement runs on a runtime with
    // worker threads.
    std::atomic<int> waits { 0 };

private:
    int m_silent;
    std::vector<std::promise<Result<void>>> m_pending;
};

// Members are destroyed in reverse order, so the runtime goes first, and only then is the inline
// retention worker withdrawn and the encoder destroyed.
struct TerminalSettlementFixture {
    TempDir dir;
    fs::path config = dir / "config";
    fs::path wav = config / "takes" / "palavo_recording_1.wav";
    FakeEncoder encoder;
    palavo::controller::testing::InlineRetention inline_retention;
    std::unique_ptr<runtime::Runtime> runtime = std::move(*runtime::Runtime::build({ .worker_threads = 2 }));
    // A single drain of the presentation waits 50 ms; retries follow every 10 ms until 300 ms have
    // passed. The 200 ms for the session task reappear as "0.2s" in an error text checked below.
    TerminalSettlementTiming timing { .session_task_wait = std::chrono::milliseconds(200),
        .presentation_drain = std::chrono::milliseconds(50),
        .session_task_poll = std::chrono::milliseconds(5),
        .retry_interval = std::chrono::milliseconds(10),
        .retry_limit = std::chrono::milliseconds(300) };

    TerminalSettlementFixture()
    {
        fs::create_directories(wav.parent_path());
        std::vector<std::int16_t> pcm(16000);
        for (std::size_t i = 0; i < pcm.size(); ++i)
            pcm[i] = static_cast<std::int16_t>(5000 * std::sin(double(i) / 7));
        EXPECT_TRUE(audio::write_wav_i16(wav, pcm, 16000));
    }
    // Reads timing when called, so a case can change f.timing up to the moment it settles. The
    // encoder is passed by address and belongs to the fixture.
    TerminalSettlementDeps deps() { return { runtime->handle(), { config, noon, &encoder }, timing }; }
    // The sample count sets only the captured counter; the WAV on disk holds 16000 samples
    // whatever is passed. So a case can choose the take's length without writing another file.
    streaming::ClosedTake take(std::uint64_t samples, std::string text = {})
    {
        streaming::ClosedTake take;
        take.session_id = terminal_settlement_id;
        take.capture_epoch = 1;
        take.sample_rate = 16000;
        take.take_captured = std::make_shared<std::atomic<std::uint64_t>>(samples);
        take.archive_result = streaming::ArchiveResult(std::optional<fs::path>(wav));
        take.transcript_buffer = std::make_shared<streaming::TranscriptBuffer>();
        take.transcript_buffer->text = std::move(text);
        // A new ledger holds no terminal receipt, so a take that depends on it is refused unless
        // the case arranges another way to complete.
        take.ledger = std::make_shared<streaming::SharedLedger>();
        // Captures the directory by value, so the function stays valid after the take is moved
        // away from the fixture.
        take.takes_dir = [dir = wav.parent_path()]() -> Result<fs::path> { return dir; };
        return take;
    }
    // Blocks until the settlement ends. The take is moved in, and a case gets it back only through
    // the unsettled member of the result.
    ClosedTakeTerminal settle(streaming::ClosedTake take, std::optional<std::string> take_id = terminal_settlement_id)
    {
        auto handle = runtime->handle();
        auto settled = handle.block_on(try_stop_closed_take_for_terminal(deps(), std::move(take), std::move(take_id)));
        EXPECT_TRUE(settled && *settled);
        return std::move(**settled);
    }
    fs::path session_wav() const { return config / "sessions" / (terminal_settlement_id + ".wav"); }
    // Finishes the capture before reading, so it changes state and belongs after the settlement.
    // The case must have begun the capture itself.
    Result<retention::Receipt> receipt()
    {
        retention::finish_capture(config, terminal_settlement_id);
        return retention::Receipt::parse(palavo::testing::read_file(config / "sessions" / (terminal_settlement_id + ".audio-retention.json")));
    }
};

} // namespace

// The limit is 4800 samples, which is 0.3 seconds at 16 kHz, and it is inclusive: 4800 ends as an
// empty text without asking the ledger, 4801 asks it.
TEST(TerminalSettlement, ShortTakesEndWithoutSpeechAndLongerOnesAskTheLedger)
{
    struct Case {
        std::uint64_t samples;
        bool asked;
    } const cases[] = { { 3200, false }, { 4800, false }, { 4801, true } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.samples);
        TerminalSettlementFixture f;
        auto stop = f.settle(f.take(c.samples));
        EXPECT_FALSE(stop.unsettled);
        EXPECT_EQ(stop.audio_path, f.wav);
        if (!c.asked) {
            // Too short is a success with empty text, not an error, and no session file is made
            // for it.
            ASSERT_TRUE(stop.result);
            EXPECT_EQ(*stop.result, "");
            EXPECT_FALSE(fs::exists(f.session_wav()));
            continue;
        }
        // An empty ledger has no terminal receipt: the take is refused and its audio retained.
        ASSERT_FALSE(stop.result);
        auto const* refused = stop.result.error().as_seal_refused();
        ASSERT_TRUE(refused) << stop.result.error().to_string();
        EXPECT_EQ(as_str(refused->finality.reason), "terminal_receipt_missing");
        EXPECT_TRUE(fs::is_regular_file(f.session_wav()));
        EXPECT_FALSE(take_refused_take_archive(terminal_settlement_id)) << "a take without words leaves no transcript to name";
    }
}

// The archive name comes from the committed words, and the path of the transcript is kept under
// the take's id for a later caller to pick up.
TEST(TerminalSettlement, RefusedTakeWithWordsIsRetainedAndItsTranscriptRemembered)
{
    TerminalSettlementFixture f;
    auto stop = f.settle(f.take(16000, "hello there"));
    ASSERT_FALSE(stop.result);
    ASSERT_TRUE(stop.result.error().as_seal_refused());
    EXPECT_EQ(stop.result.error().as_seal_refused()->committed_text, "hello there");
    auto const transcript = f.config / "transcriptions" / "2026-12-16" / "123456_hello-there_raw.txt";
    EXPECT_TRUE(fs::is_regular_file(transcript));
    // Asking for another take's id must not use up the remembered path. The right id gets it once,
    // and the next request finds nothing.
    EXPECT_FALSE(take_refused_take_archive("take-0002-other"));
    EXPECT_EQ(take_refused_take_archive(terminal_settlement_id), transcript);
    EXPECT_FALSE(take_refused_take_archive(terminal_settlement_id));
}

TEST(TerminalSettlement, SilentPresentationFailsTheTakeAndHandsItBack)
{
    TerminalSettlementFixture f;
    auto take = f.take(16000, "hello");
    // A sink that never publishes lets the 50 ms drain run out on the first attempt.
    take.event_sink = std::make_shared<ScriptedSink>(-1);
    auto stop = f.settle(std::move(take));
    ASSERT_FALSE(stop.result);
    auto const* failure = stop.result.error().as_stop_failure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->cause->to_string(), "presentation terminal drain timed out");
    EXPECT_EQ(failure->audio_path, f.wav);
    // The take comes back whole, still with its sink, so that the caller can settle it again. The
    // background settlement further down relies on such retries.
    ASSERT_TRUE(stop.unsettled);
    EXPECT_TRUE(stop.unsettled->event_sink);
}

TEST(TerminalSettlement, SessionTaskThatNeverEndsFailsTheTakeAndKeepsItsAudio)
{
    TerminalSettlementFixture f;
    ASSERT_TRUE(retention::begin_capture(f.config, terminal_settlement_id, config::AudioRetention::Forever));
    std::promise<void> release;
    // Shared, so that the task holds its own copy of the future and doesn't refer to a local of
    // this test.
    auto released = release.get_future().share();
    auto take = f.take(16000, "hello");
    take.session_task = streaming::Task<Result<void>>::spawn("stuck-session", [released] {
        released.wait();
        return Result<void> {};
    });
    auto stop = f.settle(std::move(take));
    // Comes after the settlement, which has to see a task that is still running, and before the
    // assertions, so that the task can end even if one of them returns early.
    release.set_value();
    ASSERT_FALSE(stop.result);
    ASSERT_TRUE(stop.result.error().as_stop_failure());
    EXPECT_NE(stop.result.error().to_string().find("Transcription session task failed: did not finish within 0.2s"), std::string::npos)
        << stop.result.error().to_string();
    // Unlike a silent presentation, a stuck session task is final: no take comes back for another
    // attempt, but the audio is retained and its receipt protected.
    EXPECT_FALSE(stop.unsettled);
    EXPECT_TRUE(fs::is_regular_file(f.session_wav()));
    auto receipt = f.receipt();
    ASSERT_TRUE(receipt) << receipt.error().to_string();
    EXPECT_TRUE(receipt->retry_protected);
    EXPECT_EQ(receipt->files.front().relative, "takes/palavo_recording_1.wav");
}

// The archive result reports an interrupted capture instead of a path. Settling must rebuild a
// complete WAV, retain that one and name it in the error text.
TEST(TerminalSettlement, BrokenArchiveIsRebuiltRetainedProtectedAndNamed)
{
    TerminalSettlementFixture f;
    ASSERT_TRUE(retention::begin_capture(f.config, terminal_settlement_id, config::AudioRetention::Forever));
    auto archive_error = audio::CaptureArchiveError::for_interrupted_take(f.wav);
    ASSERT_TRUE(archive_error) << archive_error.error().to_string();
    streaming::CaptureStopFailure failure;
    // Session and epoch repeat those set by the fixture's take(). Recovery compares them and
    // refuses a failure that belongs to another capture.
    failure.session_id = terminal_settlement_id;
    failure.capture_epoch = 1;
    failure.cause = streaming::share(streaming::StopError(*archive_error));
    auto take = f.take(16000, "hello");
    // The archive error is the cause inside a capture failure, and that failure is in turn the
    // error of the archive result, so recovery has to look through both.
    take.archive_result = streaming::ArchiveResult(std::unexpected(streaming::StopError(failure)));

    auto stop = f.settle(std::move(take));
    ASSERT_FALSE(stop.result);
    auto const* settled = stop.result.error().as_stop_failure();
    ASSERT_TRUE(settled) << stop.result.error().to_string();
    ASSERT_TRUE(settled->audio_path);
    // The recovery file is a new one in the same takes directory, so the interrupted file is not
    // reused under its old name.
    EXPECT_NE(*settled->audio_path, f.wav);
    EXPECT_EQ(settled->audio_path->parent_path(), f.wav.parent_path());
    EXPECT_NE(stop.result.error().to_string().find(fmt::format("complete captured audio recovery file at {}", settled->audio_path->string())),
        std::string::npos)
        << stop.result.error().to_string();
    // Equal sizes show that the rebuilt file holds as much audio as the capture wrote.
    EXPECT_EQ(palavo::testing::read_file(*settled->audio_path).size(), palavo::testing::read_file(f.wav).size());
    EXPECT_TRUE(fs::is_regular_file(f.session_wav()));
    auto receipt = f.receipt();
    ASSERT_TRUE(receipt) << receipt.error().to_string();
    EXPECT_TRUE(receipt->retry_protected);
    // The first entry of the receipt is the rebuilt file, since that is the source that was
    // retained.
    EXPECT_EQ(receipt->files.front().relative, "takes/" + settled->audio_path->filename().string());
}

TEST(TerminalSettlement, RecoveryRefusesAnotherCapturesIdentity)
{
    TerminalSettlementFixture f;
    streaming::CaptureStopFailure failure;
    failure.session_id = terminal_settlement_id;
    failure.capture_epoch = 2;
    failure.audio_path = f.wav;
    failure.cause = streaming::share(streaming::StopError(Error("boom")));
    auto truth = take_truth::TakeTruth::unavailable_evidence(terminal_settlement_id, 1);
    // The failure carries epoch 2. The first pair has the right session but epoch 1; the second
    // has a matching identity but asks to retain under another session. Either difference alone
    // must be enough to refuse.
    for (auto const& [session, identity] : { std::pair { terminal_settlement_id, std::pair { std::optional(terminal_settlement_id), std::uint64_t { 1 } } },
             std::pair { std::string("take-0002-other"), std::pair { std::optional(terminal_settlement_id), std::uint64_t { 2 } } } }) {
        auto error = recover_capture_stop_failure({ f.config, noon, &f.encoder }, streaming::StopError(failure), session, identity, truth,
            nullptr);
        EXPECT_TRUE(error.to_string().starts_with("capture recovery refused: session/epoch identity mismatch")) << error.to_string();
    }
    // The identity is checked before any audio is placed, so the refusals leave no session file.
    EXPECT_FALSE(fs::exists(f.session_wav()));
    // Not a capture failure: returned as it is.
    auto plain = recover_capture_stop_failure({ f.config, noon, &f.encoder }, streaming::StopError(Error("other")), terminal_settlement_id, { terminal_settlement_id, 2 }, truth,
        nullptr);
    EXPECT_EQ(plain.to_string(), "other");
}

TEST(TerminalSettlement, ObserverNeedsTheTakesOwnSession)
{
    auto log = palavo::testing::log_capture("debug");
    auto ledger = std::make_shared<streaming::SharedLedger>();
    // The ledger is there, but the live session belongs to another take, so its evidence must not
    // be used and the result carries no session id.
    auto foreign = observe_take_ledger(terminal_settlement_id, 1, ledger, std::string_view("take-0002-other"));
    EXPECT_FALSE(foreign.session_id);
    EXPECT_EQ(log->count("take observer session disagreed with retention id; evidence unavailable"), 1u);
    // Without a ledger the evidence is unavailable too, but the id is known and kept. The
    // ":stopping" suffix doesn't count as a difference between the two ids.
    auto missing = observe_take_ledger(terminal_settlement_id, 1, nullptr, std::string_view(terminal_settlement_id + ":stopping"));
    EXPECT_EQ(missing.session_id, terminal_settlement_id);
    EXPECT_EQ(log->count("take observer ledger handle missing; evidence unavailable"), 1u);
    auto observed = observe_take_ledger(terminal_settlement_id, 1, ledger, std::string_view(terminal_settlement_id + ":stopping"));
    EXPECT_EQ(observed.session_id, terminal_settlement_id);
}

// The slot remembers the take that was claimed last. A second claim for it is turned down, with or
// without the ":stopping" suffix, so one take is not delivered twice.
TEST(TerminalSettlement, DeliveryIsClaimedOncePerTake)
{
    std::optional<std::string> slot;
    EXPECT_TRUE(claim_take_delivery(slot, terminal_settlement_id));
    EXPECT_FALSE(claim_take_delivery(slot, terminal_settlement_id));
    EXPECT_FALSE(claim_take_delivery(slot, terminal_settlement_id + ":stopping"));
    // Neither a missing id nor a blank one can be matched against the slot, so these claims are
    // granted.
    EXPECT_TRUE(claim_take_delivery(slot, std::nullopt));
    EXPECT_TRUE(claim_take_delivery(slot, " :stopping"));
    EXPECT_TRUE(claim_take_delivery(slot, "take-0002-other"));
    // The new take replaced the old one, so the slot holds one id and not a history of them.
    EXPECT_EQ(slot, "take-0002-other");
}

// Nothing more is required when each clause, split at the semicolons, says covered, relabeled or
// reshaped. One clause of another kind is enough to require it, as in "covered_by_committed
// occurrence=1; unaccounted", and so is an empty reason; an empty list requires nothing.
TEST(TerminalSettlement, TerminalAccountingOfMissingWords)
{
    struct Case {
        std::vector<std::string> reasons;
        bool required;
    } const cases[] = {
        { {}, false },
        { { "covered_by_committed occurrence=1:2" }, false },
        { { "relabeled_in_place occurrence=3; reshaped_in_place occurrence=4" }, false },
        { { "covered_by_committed occurrence=1", "moved_to pending" }, true },
        { { "covered_by_committed occurrence=1; unaccounted" }, true },
        { { "" }, true },
    };
    for (auto const& c : cases)
        EXPECT_EQ(requires_terminal_accounting(c.reasons), c.required) << fmt::format("{}", fmt::join(c.reasons, " | "));
}

TEST(TerminalSettlement, RefusedArchiveInput)
{
    streaming::TerminalSealRefused refused;
    refused.finality.reason = streaming::TerminalFinalityReason::CoverageRefused;
    // Blank text counts as no words, so the archive input carries the refusal reason in its place.
    refused.committed_text = " \n";
    auto blank = refused_take_archive(refused);
    EXPECT_EQ(blank.which, state::SessionTranscriptArchive::Case::NoSpeechWithReason);
    EXPECT_EQ(blank.text, "coverage_refused");
    // Words take precedence: the refusal reason is still set, yet the text is archived as
    // committed.
    refused.committed_text = "words";
    EXPECT_EQ(refused_take_archive(refused).which, state::SessionTranscriptArchive::Case::Committed);
}

// The settlement keeps the take while its presentation is silent and tries again, until it
// publishes or the retry limit passes. Either way it must report one end, with the audio retained.
TEST(TerminalSettlement, BackgroundSettlementRetriesThenSettles)
{
    struct Case {
        int silent_waits;
        EndReason reason;
        bool protected_lease;
    } const cases[] = {
        // The presentation publishes on the third drain: the take completes.
        { 2, EndReason::Completed, false },
        // It never does: after the retry limit the take fails, its audio kept.
        { -1, EndReason::TranscriptionFailed, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.silent_waits);
        TerminalSettlementFixture f;
        // Only the take that never publishes may reach the limit.
        if (c.silent_waits >= 0)
            f.timing.retry_limit = std::chrono::minutes(5);
        auto log = palavo::testing::log_capture("debug");
        // Starts the count from zero for this round, since the pending message is expected exactly
        // once below.
        log->clear();
        ASSERT_TRUE(retention::begin_capture(f.config, terminal_settlement_id, config::AudioRetention::Forever));
        auto take = f.take(16000, "hello there");
        // The live session's own completion stands for the ledger's seal here.
        take.direct_completion_mode = true;
        // Already fulfilled when the take gets its future, so the settlement finds the live
        // session finished and only the presentation can hold it up.
        std::promise<void> finals;
        finals.set_value();
        take.live_finals_receiver = finals.get_future();
        // Kept in a second pointer, because the take is moved away and the number of waits is read
        // afterwards.
        auto sink = std::make_shared<ScriptedSink>(c.silent_waits);
        take.event_sink = sink;

        std::vector<std::pair<EndReason, bool>> ends;
        auto handle = f.runtime->handle();
        // The lease is handed over to the settlement. The callback writes to a local list, which
        // is sound because block_on returns only when the settlement is done.
        auto done = handle.block_on(settle_detached_take(f.deps(), std::move(take), terminal_settlement_id, retention::capture(f.config, terminal_settlement_id),
            [&](EndReason reason, bool retained) { ends.emplace_back(reason, retained); }));
        ASSERT_TRUE(done);
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].first, c.reason);
        EXPECT_TRUE(ends[0].second);
        // Logged for the first pending attempt and not repeated: the round with two silent drains
        // has two such attempts and still one message.
        EXPECT_EQ(log->count("closed take publication pending; original owner retained for retry"), 1u);
        // Two silent drains and the answered one make exactly three waits. Without an answer the
        // number depends on timing, so only a second attempt is required.
        if (c.silent_waits >= 0)
            EXPECT_EQ(sink->waits.load(), c.silent_waits + 1);
        else
            EXPECT_GE(sink->waits.load(), 2);
        auto receipt = f.receipt();
        ASSERT_TRUE(receipt) << receipt.error().to_string();
        // Only the failed take stays protected, since its audio may be needed again; the completed
        // one is left to the normal retention rules.
        EXPECT_EQ(receipt->retry_protected, c.protected_lease);
    }
}
