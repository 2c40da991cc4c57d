// The Whisper refinement windows over a seal state: the window plan, the
// request channel and its retries, windows over measured silence, the
// completion checks, admission, and the stop.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <future>
#include <functional>
#include <limits>

#include <palavo/acoustic_ledger/testing/scripted_ledger.h>
#include <palavo/streaming/apple_seal_state.h>
#include <palavo/streaming/live_audio_buffer.h>
#include <palavo/streaming/speech_progress.h>
#include <palavo/streaming/whisper_windows.h>
#include <palavo/testing/testing.h>

#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "seal_rig.h"

namespace palavo::streaming {
namespace {

namespace ev = pipeline::events;
using P = ObservationProducer;
using ledger::MutationReceipt;
using Clock = std::chrono::steady_clock;

// Samples per second. Ranges in these tests are written in seconds and turned into sample
// positions with this rate, so one second is 16000 samples and a nine-second window is 144000.
constexpr std::uint32_t whisper_windows_rate = 16000;
// The session name that ranges carry and that the expected log lines and warning messages spell
// out as session=take. Changing it here breaks those literal strings.
constexpr std::string_view session = "take";

using test::of_kind;

// Picks out the warnings with one code and keeps them in event order, so a test can check both how
// many there were and what the first one said.
std::vector<ev::Warning> warnings(std::vector<EngineEvent> const& events, std::string_view code)
{
    std::vector<ev::Warning> out;
    for (auto const& w : of_kind<ev::Warning>(events))
        if (w.code == code)
            out.push_back(w);
    return out;
}

// The cast drops any fraction of a sample. Expected values go through the same function as the
// inputs, so both sides of a comparison round alike; 8.5 s becomes 136000.
std::uint64_t sec(double s) { return static_cast<std::uint64_t>(s * whisper_windows_rate); }

// Turns pairs of seconds into the sample runs the base rig takes as measured speech. An empty list
// would give a capture with no speech at all.
std::vector<test::SpeechRun> speech_runs(std::vector<std::pair<double, double>> const& speech)
{
    std::vector<test::SpeechRun> runs;
    for (auto [from, to] : speech)
        runs.push_back({ sec(from), sec(to) });
    return runs;
}

// A 20-second capture of loud PCM that has ended, Silero speech over the
// given ranges (measured through the whole capture), a seal state over a
// scripted ledger, and its Whisper windows sending into a bounded channel.
struct Rig : test::SealRig {
    // Whether the capture's input has ended (the stop has begun).
    bool input_ended { true };
    // Held in an optional because it is built in the constructor body, from the seal state that
    // the base rig has set up by then.
    std::optional<WhisperWindows> windows;
    BoundedReceiver<TailPatchRequest> requests;
    test::EventSink sink;

    // The defaults describe the plainest case: speech all the way through, a finished capture of
    // 20 s, and a channel of eight, which has room for all five windows in one pump. With ended
    // false, the windows only see the audio there is so far and must expect more.
    explicit Rig(std::vector<std::pair<double, double>> speech = { { 0.0, 20.0 } }, std::size_t capacity = 8, bool ended = true, double seconds = 20.0)
        : SealRig(sec(seconds), false, speech_runs(speech), whisper_windows_rate, test::rig_calibration())
        , input_ended(ended)
    {
        // The windows must exist and hold the sending end of the channel before observe() runs at
        // the end of this body, because observe() calls into them.
        windows.emplace(*state, pipeline::EngineTuning {});
        auto [sender, receiver] = make_bounded_channel<TailPatchRequest>(capacity);
        requests = std::move(receiver);
        windows->attach(std::move(sender));
        observe();
    }
    // Hands the state and the windows the same view of the capture, the state first. The end of
    // input and the settling of the last PCM are set together, so a rig is either fully ended or
    // still running. A test that replaces the audio has to call this again.
    void observe()
    {
        auto context = lane_context();
        context.input_ended = input_ended;
        context.terminal_pcm_settled = input_ended;
        state->observe(context);
        windows->observe(context);
    }
    // Ranges belong to epoch 1 of the session. An occurrence is identified by its range, so two
    // calls with the same seconds name the same occurrence.
    TailSampleRange range(double from, double to) const { return TailSampleRange { std::string(session), 1, sec(from), sec(to) }; }
    // An Apple occurrence whose frontier waits for Whisper.
    OccurrenceIdentity apple_owner(double from, double to, std::string_view text)
    {
        // Apple and the lexicon both give the same text over the same range, which leaves Whisper
        // as the one producer still to answer. The occurrence returned is built from that range
        // and not read back from the ledger.
        auto const r = range(from, to);
        EXPECT_TRUE(state->admit_ledger_label(sink.sender, LabelAdmission { r, 1, 0, P::Apple, std::string(text), QualificationMode::Qualify }));
        EXPECT_TRUE(state->admit_ledger_label(sink.sender, LabelAdmission { r, 1, 0, P::Lexicon, std::string(text), QualificationMode::Qualify }));
        return OccurrenceIdentity(r);
    }
    bool whisper_open(OccurrenceIdentity const& occurrence)
    {
        // Whisper counts as open only if it was scheduled for the occurrence and has not come
        // back. False therefore also covers an occurrence that never had Whisper scheduled, which
        // is why tests check for true first. The lookup uses at(), so the occurrence must already
        // have a frontier.
        return with([&](AcousticLedger& l) {
            auto const& f = l.state().frontiers.at(occurrence);
            return f.scheduled.contains(P::Whisper) && !f.returned.contains(P::Whisper);
        });
    }
    // Every request the session would have taken from the channel.
    std::vector<TailPatchRequest> take_requests()
    {
        // Taking the requests frees their places in the channel, so a later pump can send windows
        // that did not fit before. The windows still count them as in flight until a completion or
        // an expiry.
        std::vector<TailPatchRequest> out;
        while (auto r = requests.try_recv())
            out.push_back(std::move(*r));
        return out;
    }
    // The windows pumped once, and the requests they queued.
    std::vector<TailPatchRequest> pump_requests()
    {
        windows->pump_capture_windows(sink.sender);
        return take_requests();
    }
    // The owner and the requests queued after it was admitted, in sending order, so taken[0] is
    // the window that starts at zero when all five are sent.
    struct OwnerWindows {
        OccurrenceIdentity owner;
        std::vector<TailPatchRequest> taken;
    };
    // An Apple owner, the windows pumped over it, and the sink cleared of what that said.
    OwnerWindows owner_with_windows(double from, double to, std::string_view text)
    {
        // The owner goes in before the pump so that it is already known when the windows are
        // planned. The drain at the end means that events read afterwards come from what the test
        // does next.
        auto owner = apple_owner(from, to, text);
        auto taken = pump_requests();
        sink.drain();
        return { std::move(owner), std::move(taken) };
    }
};

TailPatchCompletion completion_of(TailPatchRequest const& request, stt::TailProviderPayload payload)
{
    // Wraps the payload as a successful job result under the in-flight record made from the
    // request. That record is what the windows match against, so a test can spoil it and the
    // payload separately.
    return TailPatchCompletion { TailPatchInFlight::of(request), TailPatchJobResult { std::move(payload), std::nullopt } };
}

stt::TailProviderPayload payload_for(TailPatchRequest const& request)
{
    // A payload that echoes the number and window of its request and carries no words. Unchanged,
    // it stands for a decode that heard nothing; tests add text, segments and evidence as needed.
    stt::TailProviderPayload payload;
    payload.identity = stt::TailRequestIdentity { request.request_number, request.window };
    return payload;
}

// Completes every taken window in order, the first with `first` and the others
// with no words; `after_first` checks the state the first completion left.
void complete_windows(Rig& rig, std::vector<TailPatchRequest> const& taken, stt::TailProviderPayload first, std::function<void()> const& after_first = [] {})
{
    // The first payload is moved out, so it is used for index 0 alone. The check runs before the
    // second completion, which lets a test tell what the first window settled by itself.
    for (std::size_t i = 0; i < taken.size(); ++i) {
        auto payload = i == 0 ? std::move(first) : payload_for(taken[i]);
        rig.windows->complete_whisper_window(rig.sink.sender, completion_of(taken[i], std::move(payload)));
        if (i == 0)
            after_first();
    }
}

TEST(WhisperWindows, TwentySecondsAreFiveWindowsSentInOrderThroughAFullChannel)
{
    // The captured log is shared between tests, so it is cleared before the rig is built;
    // otherwise lines from earlier tests would be counted below.
    auto& log = test::captured_log();
    log.clear();
    // The session takes one request at a time: a channel of one fills at once.
    Rig rig({ { 0.0, 20.0 } }, 1);
    std::vector<TailPatchRequest> taken;
    // Ten turns are twice what five windows need at one per turn. The spare turns matter: a window
    // sent twice would show up as an extra entry in the exact comparison below.
    for (int turn = 0; turn < 10; ++turn) {
        rig.windows->pump_capture_windows(rig.sink.sender);
        if (turn == 0) {
            EXPECT_EQ(rig.windows->queued(), 1u) << "the second window waits for room";
        }
        for (auto& r : rig.take_requests())
            taken.push_back(std::move(r));
    }
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>> seen;
    // Sample positions are divided back to whole seconds to keep the expected table readable.
    for (auto const& r : taken)
        seen.emplace_back(r.submission_sequence, r.request_number, r.window.sample_start / whisper_windows_rate, r.window.sample_end / whisper_windows_rate);
    // Windows are nine seconds long and start three seconds apart. The fifth would run from 12 to
    // 21 s but is cut at the end of the capture, 20 s. It reaches the end, so no window starts at
    // 15.
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>> const expected {
        { 1, 1, 0, 9 }, { 2, 2, 3, 12 }, { 3, 3, 6, 15 }, { 4, 4, 9, 18 }, { 5, 5, 12, 20 } };
    EXPECT_EQ(seen, expected);
    for (auto const& r : taken)
        EXPECT_EQ(r.samples.size(), r.window.sample_end - r.window.sample_start);
    // One acceptance line per window, although windows had to wait for room. Waiting in front of a
    // full channel must not log an acceptance.
    auto const accepted = log.lines_containing("receipt=accepted");
    ASSERT_EQ(accepted.size(), 5u);
    // In samples the first window ends at 144000, and the last runs from 192000 to 320000.
    EXPECT_NE(accepted[0].find(fmt::format("capture_window_plan session=take epoch=1 start=0 end={} window=0 phase=live", 9 * whisper_windows_rate)), std::string::npos);
    EXPECT_NE(accepted[4].find(fmt::format("start={} end={} window=4 phase=live", 12 * whisper_windows_rate, 20 * whisper_windows_rate)), std::string::npos);
    EXPECT_TRUE(rig.windows->plan().finished());
    // Nothing is left to plan or send, yet five requests have no completion. That is the
    // difference between planned_work_pending(), which is false here, and work_pending(), which
    // stays true until the decodes are settled.
    EXPECT_FALSE(rig.windows->planned_work_pending());
    EXPECT_EQ(rig.windows->windows_submitted(), 5u);
    EXPECT_EQ(rig.windows->in_flight(), 5u);
    EXPECT_TRUE(rig.windows->work_pending());
}

TEST(WhisperWindows, WindowsOverMeasuredSilenceAreNeverDecodedAndTheirOwnersReturnWithoutALabel)
{
    // Speech only at 16–17 s: the windows 0–9, 3–12 and 6–15 hear nothing.
    auto& log = test::captured_log();
    log.clear();
    Rig rig({ { 16.0, 17.0 } });
    // An owner at 1–2 s qualified on evidence of its own, waiting for Whisper.
    OccurrenceIdentity const owner(rig.range(1.0, 2.0));
    // The owner is qualified straight in the ledger because its range, 1–2 s, lies outside the
    // measured speech of this rig. No label is admitted, so there is no text to fall back on.
    rig.with([&](AcousticLedger& l) {
        ASSERT_TRUE(l.qualify(ledger::testing::evidence_for(owner), ledger::EnergyCalibration { "v3@16000hz", 0.5, 0 }).is_qualified());
    });
    // Registering puts Whisper on the owner's frontier. The assertion after it matters: without
    // it, the later check that Whisper is closed would also pass if it had never been scheduled.
    rig.windows->register_whisper_owner(owner);
    ASSERT_TRUE(rig.whisper_open(owner));

    auto const taken = rig.pump_requests();
    std::vector<std::uint64_t> starts;
    for (auto const& r : taken)
        starts.push_back(r.window.sample_start / whisper_windows_rate);
    // Speech at 16–17 s is inside 9–18 and 12–20. The window 6–15 ends one second before it, so it
    // is skipped like the two before it.
    EXPECT_EQ(starts, (std::vector<std::uint64_t> { 9, 12 })) << "only the windows over speech are decoded";
    EXPECT_EQ(rig.windows->refused_before_inference().at("decode_skipped_no_speech"), 3u);
    // The owner's Whisper observation came back empty, once, and sealed it.
    EXPECT_FALSE(rig.whisper_open(owner));
    auto const events = rig.sink.drain();
    auto const mutations = of_kind<ev::LedgerMutation>(events);
    // Three windows were skipped, but only 0–9 covers the owner at 1–2 s. The count guards against
    // each skipped window returning an observation for it.
    EXPECT_EQ(std::ranges::count_if(mutations, [&](auto const& m) { return m.identity.producer == P::Whisper && m.identity.occurrence == owner; }), 1);
    EXPECT_EQ(log.count("receipt=decode_skipped_no_speech elapsed_ms="), 1u);
}

TEST(WhisperWindows, ACompletionMustEchoItsAcceptedRequest)
{
    // Each case takes a completion that would otherwise be accepted and breaks one property of it,
    // so the refusal can be put down to that property.
    struct Case {
        std::string_view name;
        std::function<void(TailPatchCompletion&)> spoil;
        std::string_view code;
        std::string_view message;
    };
    std::vector<Case> const cases {
        { "another identity",
            [](TailPatchCompletion& c) { c.result->payload.identity.request_id += 1; },
            "tail_patch_identity_mismatch", "utterance 1: provider completion did not echo the accepted request identity; Apple text preserved" },
        { "synthetic timing",
            [](TailPatchCompletion& c) { c.result->payload.evidence.timing_quality = stt::TailTimingQuality::Synthetic; },
            "tail_patch_untrusted_evidence", "utterance 1: provider completion requires valid, exact, final Whisper evidence; Apple text preserved" },
        { "a segment outside the window",
            [](TailPatchCompletion& c) {
                // The range is copied from the request's window and made one sample longer, ending
                // at 144001 instead of 144000. A single sample past the end is enough for refusal;
                // there is no tolerance.
                auto range = c.result->payload.identity.range;
                range.sample_end += 1;
                c.result->payload.segments.push_back(stt::TimedTailSegment { "late", range, stt::TailSegmentGrain::Phrase, std::nullopt });
            },
            "tail_patch_untrusted_evidence", "utterance 1: provider completion requires valid, exact, final Whisper evidence; Apple text preserved" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        auto const [owner, taken] = rig.owner_with_windows(4.0, 5.0, "hello world");
        ASSERT_EQ(taken.size(), 5u);
        // A completion of no accepted request is ignored.
        auto stray = completion_of(taken[0], payload_for(taken[0]));
        // Accepted submissions are numbered 1 to 5, so 99 matches none. The in-flight count must
        // stay at five: a stray completion may not use up a real request even though its payload
        // is well formed.
        stray.in_flight.submission_sequence = 99;
        rig.windows->complete_whisper_window(rig.sink.sender, stray);
        EXPECT_EQ(rig.windows->in_flight(), 5u);

        auto completion = completion_of(taken[0], payload_for(taken[0]));
        // The text differs from Apple's on purpose. If a refused completion were admitted anyway,
        // the owner's text would no longer read "hello world" below.
        completion.result->payload.text = "goodbye";
        c.spoil(completion);
        rig.windows->complete_whisper_window(rig.sink.sender, completion);
        auto const events = rig.sink.drain();
        auto const refused = warnings(events, c.code);
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0].message, c.message);
        // A refusal still finishes its window: it is counted as unresolved as well as refused, and
        // the request is not left waiting for a better answer.
        EXPECT_EQ(rig.windows->windows_unresolved(), 1u);
        EXPECT_EQ(rig.windows->tail_patches_refused(), 1u);
        EXPECT_EQ(rig.with([&](AcousticLedger& l) { return l.text_of(owner); }), "hello world");
        // The window 3–12 still covers the owner: Whisper stays open for it.
        EXPECT_TRUE(rig.whisper_open(owner));
        // The owner at 4–5 s is inside the windows 0–9 and 3–12, while the next one starts at 6.
        // The second completion is therefore the last that can say anything about it, and an empty
        // one is enough to close Whisper.
        rig.windows->complete_whisper_window(rig.sink.sender, completion_of(taken[1], payload_for(taken[1])));
        EXPECT_FALSE(rig.whisper_open(owner));
    }
}

TEST(WhisperWindows, EveryOwnerReturnsOnceWhateverTheDecodeHeard)
{
    // The cases differ in whether the decode gives each word its own timing. The seals field is
    // the expected outcome: true only where there are word-grained segments over the owner.
    struct Case {
        std::string_view name;
        stt::TailSegmentGrain grain;
        std::vector<std::tuple<std::string, double, double>> words;
        bool seals;
    };
    std::vector<Case> const cases {
        { "word-grained", stt::TailSegmentGrain::Word, { { "hello", 1.0, 1.4 }, { "world", 1.5, 1.9 } }, true },
        { "phrase-grained", stt::TailSegmentGrain::Phrase, { { "hello world", 1.0, 1.9 } }, false },
        { "nothing heard", stt::TailSegmentGrain::Phrase, {}, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        auto const [owner, taken] = rig.owner_with_windows(1.0, 2.0, "hello world");
        ASSERT_EQ(taken.size(), 5u);
        // Only the first window covers the owner.
        auto first = payload_for(taken[0]);
        std::string text;
        for (auto const& [word, from, to] : c.words) {
            // Each segment lies inside the owner's 1–2 s. The text is joined with single spaces
            // from the same words, so the payload's text and segments agree, and with no words it
            // stays empty.
            first.segments.push_back(stt::TimedTailSegment { word, rig.range(from, to), c.grain, std::nullopt });
            text += (text.empty() ? "" : " ") + word;
        }
        first.text = text;
        first.evidence.segment_grain = c.grain;
        // The next window starts at 3 s, after the owner has ended, so Whisper must be closed as
        // soon as the first completion is in, whether or not that decode heard words.
        complete_windows(rig, taken, std::move(first), [&] { EXPECT_FALSE(rig.whisper_open(owner)); });
        auto const events = rig.sink.drain();
        // Timed words seal the owner; a decode without them leaves the Apple
        // text waiting for recovery, and the owner is not sealed on it.
        EXPECT_EQ(std::ranges::count_if(of_kind<ev::LedgerSeal>(events), [&](auto const& s) { return s.receipt.occurrence == owner; }),
            c.seals ? 1 : 0);
        // Sealing and waiting for recovery exclude each other here: the owner is in one state or
        // the other, and in neither case does it lose its text.
        EXPECT_EQ(rig.with([&](AcousticLedger& l) { return l.text_recovery_pending(owner); }), !c.seals);
        // How the five split between admitted and unresolved depends on the case. Their sum does
        // not: each completed window lands in one of the two counts.
        EXPECT_EQ(rig.windows->windows_admitted() + rig.windows->windows_unresolved(), 5u);
        EXPECT_EQ(rig.windows->decoded_windows().size(), 5u);
        EXPECT_TRUE(rig.windows->window_completed());
        EXPECT_FALSE(rig.windows->work_pending());
        EXPECT_FALSE(rig.with([&](AcousticLedger& l) { return l.text_of(owner); })->empty());
    }
}

TEST(WhisperWindows, WorkLeftAtTheStopDeadlineExpiresAndItsOwnersReturn)
{
    auto& log = test::captured_log();
    log.clear();
    Rig rig;
    auto const owner = rig.apple_owner(1.0, 2.0, "hello world");
    // Time is passed in as a value, so the test steps to the deadline without sleeping.
    auto const start = Clock::time_point {} + std::chrono::hours(1);
    auto const deadline = start + std::chrono::seconds(20);
    // The first tick also sends the windows: all five are in the channel after it. A true result
    // means that refinement work is left and the stop must keep waiting.
    EXPECT_TRUE(rig.windows->stop_refinements_tick(rig.sink.sender, start, deadline));
    auto taken = rig.take_requests();
    ASSERT_EQ(taken.size(), 5u);
    // One millisecond early nothing may expire yet. Together with the tick at the deadline itself,
    // this pins the limit: time equal to the deadline already counts as late.
    EXPECT_TRUE(rig.windows->stop_refinements_tick(rig.sink.sender, deadline - std::chrono::milliseconds(1), deadline));
    EXPECT_TRUE(rig.whisper_open(owner));
    rig.sink.drain();

    EXPECT_FALSE(rig.windows->stop_refinements_tick(rig.sink.sender, deadline, deadline));
    auto const events = rig.sink.drain();
    auto const expired = warnings(events, "live_refinement_stop_deadline");
    // Five windows expire but only one owner was waiting, so there is one warning. It names the
    // owner's samples, 16000 to 32000, and not those of a window.
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].message, fmt::format("session=take epoch=1 occurrence=0 samples={}..{} refinement_not_completed=true", whisper_windows_rate, 2 * whisper_windows_rate));
    EXPECT_EQ(log.count("receipt=expired_after_acceptance"), 5u);
    EXPECT_EQ(rig.windows->windows_expired(), 5u);
    EXPECT_FALSE(rig.whisper_open(owner));
    EXPECT_FALSE(rig.windows->work_pending());
    // A decode that comes back after the stop finds no request.
    rig.windows->complete_whisper_window(rig.sink.sender, completion_of(taken[0], payload_for(taken[0])));
    EXPECT_EQ(rig.windows->windows_admitted() + rig.windows->windows_unresolved(), 0u);
}

TEST(WhisperWindows, AnOwnerThatAppearsAfterItsDecodeStillGetsItsWordsOnce)
{
    Rig rig;
    // No owner exists yet, but the windows are sent all the same, since planning follows the
    // audio. Their results have to be kept for owners that come later.
    auto taken = rig.pump_requests();
    ASSERT_EQ(taken.size(), 5u);
    auto words = payload_for(taken[0]);
    words.text = "hello world";
    words.evidence.segment_grain = stt::TailSegmentGrain::Word;
    words.segments = { { "hello", rig.range(1.0, 1.4), stt::TailSegmentGrain::Word, std::nullopt },
        { "world", rig.range(1.5, 1.9), stt::TailSegmentGrain::Word, std::nullopt } };
    complete_windows(rig, taken, std::move(words));
    rig.sink.drain();
    // Apple's final for the first second of speech arrives after every decode.
    auto const owner = rig.apple_owner(1.0, 2.0, "hello word");
    // Counts the mutations that Whisper made on this owner, leaving out those from Apple and the
    // lexicon.
    auto const whisper_mutations = [&](std::vector<EngineEvent> const& events) {
        return std::ranges::count_if(of_kind<ev::LedgerMutation>(events),
            [&](auto const& m) { return m.identity.producer == P::Whisper && m.identity.occurrence == owner; });
    };
    // The plan is finished, so this pump has nothing to send. What it does is play the kept
    // decodes against the new owner, which closes Whisper for it without another inference.
    rig.windows->pump_capture_windows(rig.sink.sender);
    auto const first = rig.sink.drain();
    EXPECT_GE(whisper_mutations(first), 1);
    EXPECT_FALSE(rig.whisper_open(owner));
    // Replaying again admits nothing more against the same owner.
    rig.windows->replay_completed_windows(rig.sink.sender);
    rig.windows->pump_capture_windows(rig.sink.sender);
    EXPECT_EQ(whisper_mutations(rig.sink.drain()), 0);
}

TEST(WhisperWindows, AWordCutByItsWindowIsHeldBackAndSettlesWhenItsOwnersWhisperReturns)
{
    // "cut" ends where the window 0–9 ends: its decode fence is not proven.
    Rig rig;
    // The owner starts inside the first window and runs past its end at 9 s, so that window alone
    // cannot settle it.
    auto const owner = rig.apple_owner(8.5, 10.0, "cut off");
    auto taken = rig.pump_requests();
    ASSERT_EQ(taken.size(), 5u);
    auto first = payload_for(taken[0]);
    first.text = "cut";
    first.evidence.segment_grain = stt::TailSegmentGrain::Word;
    // The word ends at sample 144000, exactly the end of its window, so the audio after it was not
    // part of the decode.
    first.segments = { { "cut", rig.range(8.8, 9.0), stt::TailSegmentGrain::Word, std::nullopt } };
    rig.windows->complete_whisper_window(rig.sink.sender, completion_of(taken[0], std::move(first)));
    ASSERT_EQ(rig.windows->whisper_stubs(), 1u);
    EXPECT_TRUE(rig.whisper_open(owner));
    rig.sink.drain();
    // The held word is filed under its own range, 8.8–9.0 s, and not under the owner's. Its
    // decisions are looked up by this full identity, as the owner's would not match.
    ObservationIdentity const stub { P::Whisper, taken[0].request_number, 1000, OccurrenceIdentity(rig.range(8.8, 9.0)) };
    auto const stub_decisions = [&](std::vector<EngineEvent> const& events) {
        std::vector<MutationReceipt> out;
        for (auto const& m : of_kind<ev::LedgerMutation>(events))
            if (m.identity == stub)
                out.push_back(m.receipt);
        return out;
    };
    // A later decode that did not hear the word leaves it held.
    rig.windows->complete_whisper_window(rig.sink.sender, completion_of(taken[1], payload_for(taken[1])));
    EXPECT_EQ(rig.windows->whisper_stubs(), 1u);
    EXPECT_TRUE(stub_decisions(rig.sink.drain()).empty());
    // The owner's last window returns its Whisper observation: the stub settles as final.
    for (std::size_t i = 2; i < taken.size(); ++i)
        rig.windows->complete_whisper_window(rig.sink.sender, completion_of(taken[i], payload_for(taken[i])));
    EXPECT_FALSE(rig.whisper_open(owner));
    EXPECT_EQ(rig.windows->whisper_stubs(), 0u);
    auto const decisions = stub_decisions(rig.sink.drain());
    ASSERT_FALSE(decisions.empty());
    // The word is kept in view without an anchor instead of being dropped. The owner itself is
    // listed once for text recovery, as no decode gave it timed words.
    EXPECT_TRUE(std::holds_alternative<MutationReceipt::KeepVisibleUnanchored>(decisions[0].value));
    EXPECT_EQ(rig.with([&](AcousticLedger& l) { return std::ranges::count(l.pending_text_recoveries(std::string(session), 1), owner); }), 1);
}

TEST(WhisperWindows, AFrontierTheRunningWitnessHoldsClosesOnlyWhenTheWitnessReturns)
{
    // Speech only at 16–17 s: the windows over the owner hear nothing and
    // return its Whisper observation at once. The capture still runs.
    Rig rig({ { 16.0, 17.0 } }, 8, false);
    // The gate holds the witness inside its call, so that the test can look at the ledger while
    // the witness is certainly still running.
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    bool released = false;
    // Release is called both in the body and by the guard. The exchange lets only the first call
    // through, because setting a promise twice throws.
    auto const release = [&] {
        if (!std::exchange(released, true))
            gate.set_value();
    };
    // The witness thread is joined with the state: it must not wait on the gate then.
    struct Guard {
        std::function<void()> release;
        ~Guard() { release(); }
    } guard { release };
    rig.state->dictation_witness_enabled = true;
    rig.state->witness_returns = std::make_shared<WitnessReturnQueue>();
    // The shared future is captured by value, so the callback keeps its own handle on the gate. It
    // answers with an empty text and echoes the identity it was asked about.
    rig.state->witness_transcriber = [opened](ledger::TailRequestIdentity const& identity, std::span<float const>, std::uint32_t,
                                         std::optional<std::string_view>, std::chrono::milliseconds) -> Result<stt::TailProviderPayload> {
        opened.wait();
        stt::TailProviderPayload payload;
        payload.identity = identity;
        payload.provider_id = stt::TailProviderId::AppleDictation;
        payload.evidence.source = stt::TailEvidenceSource::AppleDictation;
        return payload;
    };
    // Apple's word over 1–2 s, waiting for Whisper; a doubtful one at 5–6 s, still open, the witness is asked about.
    auto const apple_word = [&](double from, double to, bool whisper) {
        OccurrenceIdentity const occurrence(rig.range(from, to));
        rig.with([&](AcousticLedger& l) {
            ASSERT_TRUE(l.qualify(ledger::testing::evidence_for(occurrence), ledger::EnergyCalibration { "v3@16000hz", 0.5, 0 }).is_qualified());
            if (whisper)
                l.schedule_frontier(occurrence, { P::Apple, P::Whisper });
            else
                l.schedule_frontier(occurrence, { P::Apple, P::Lexicon });
            l.admit_pinned_label(ObservationIdentity { P::Apple, 1, 0, occurrence }, "hello", { ledger::WordPin(sec(from), sec(to), "hello") });
            l.note_frontier_return(occurrence, P::Apple);
        });
        return occurrence;
    };
    auto const owner = apple_word(1.0, 2.0, true);
    auto const doubtful = apple_word(5.0, 6.0, false);
    // Requiring recovery is what gives the witness something to ask about. The owner at 1–2 s gets
    // no such mark, so the run that starts below is for the doubtful word.
    rig.with([&](AcousticLedger& l) { ASSERT_TRUE(l.require_text_recovery(doubtful)); });
    rig.windows->register_whisper_owner(owner);
    // The witness has to be running before the pump. Otherwise Whisper's empty return would close
    // the owner's frontier at once and there would be nothing to park.
    rig.state->maybe_spawn_utterance_witness(rig.sink.sender, sec(20.0));
    ASSERT_TRUE(rig.state->witness_in_flight());

    rig.windows->pump_capture_windows(rig.sink.sender);
    // Whisper's return waits for the running witness.
    EXPECT_TRUE(rig.state->witness_parked(owner));
    EXPECT_TRUE(rig.whisper_open(owner));
    EXPECT_FALSE(rig.with([&](AcousticLedger& l) { return l.is_sealed(owner); }));
    EXPECT_TRUE(of_kind<ev::LedgerSeal>(rig.sink.drain()).empty());

    release();
    // The two minutes only bound a hang; the answer normally arrives as soon as the gate is open.
    // The returned item has no effect until it is handled on this thread by the next call.
    auto item = rig.state->witness_returns->recv_for(std::chrono::minutes(2));
    ASSERT_TRUE(item);
    rig.state->handle_dictation_witness_return(rig.sink.sender, std::move(*item));
    EXPECT_FALSE(rig.state->witness_parked(owner));
    EXPECT_FALSE(rig.whisper_open(owner));
    // Released, the owner may be asked about in turn; its seal follows that answer.
    while (rig.state->witness_in_flight()) {
        auto next = rig.state->witness_returns->recv_for(std::chrono::minutes(2));
        ASSERT_TRUE(next);
        rig.state->handle_dictation_witness_return(rig.sink.sender, std::move(*next));
    }
    // Every producer of the owner's frontier has returned: nothing holds its seal any more.
    EXPECT_TRUE(rig.with([&](AcousticLedger& l) { return l.state().frontiers.at(owner).is_closed() && l.seal(owner).has_value(); }));
}

TEST(WhisperWindows, ABoundedWordTrialIsDecodedUnderItsOwnRequestNumberAndClosesOnce)
{
    // The three ways a trial can finish: with a decode, with a failed job, or by the stop
    // deadline. In each of them it must leave the in-flight count and be closed in the ledger.
    enum class End { Answered, Failed, Stopped };
    for (auto const end : { End::Answered, End::Failed, End::Stopped }) {
        SCOPED_TRACE(static_cast<int>(end));
        auto& log = test::captured_log();
        log.clear();
        // An 11 s capture still running: the window 0–9 has come back, 3–12 is not due yet.
        Rig rig({ { 0.0, 11.0 } }, 8, false, 11.0);
        // Apple's "hello" at 1–2 s, disputed by two decodes; its frontier still waits for the lexicon.
        OccurrenceIdentity const disputed(rig.range(1.0, 2.0));
        rig.with([&](AcousticLedger& l) {
            ASSERT_TRUE(l.qualify(ledger::testing::evidence_for(disputed), ledger::EnergyCalibration { "v3@16000hz", 0.5, 0 }).is_qualified());
            l.schedule_frontier(disputed, { P::Apple, P::Lexicon });
            l.admit_pinned_label(ObservationIdentity { P::Apple, 1, 0, disputed }, "hello", { ledger::WordPin(sec(1.0), sec(2.0), "hello") });
            l.note_frontier_return(disputed, P::Apple);
        });
        // A later owner keeps Whisper busy with the capture.
        auto const later = rig.apple_owner(9.5, 10.5, "later");
        rig.windows->register_whisper_owner(later);
        auto first = rig.pump_requests();
        ASSERT_EQ(first.size(), 1u);
        rig.windows->complete_whisper_window(rig.sink.sender, completion_of(first[0], payload_for(first[0])));
        // The plan now stands at the start of the next window, three seconds in, or sample 48000.
        ASSERT_EQ(rig.windows->plan().cursor(), sec(3.0));
        rig.with([&](AcousticLedger& l) {
            auto const slots = l.slots_of(disputed);
            ASSERT_EQ(slots.size(), 1u);
            // The dispute is written straight into the ledger's state instead of being produced by
            // real decodes. Two complete decodes disagree with Apple and with each other, "hollow"
            // against "yellow", at the same q, so neither has an edge.
            ledger::WordAdjudication component;
            component.occurrence = disputed;
            component.targets = { ledger::SlotTarget::from(slots[0]) };
            component.unresolved = true;
            for (std::uint64_t request : { 2, 3 }) {
                ledger::WordHypothesis decode;
                decode.observation = ObservationIdentity { P::Whisper, request, 0, disputed };
                // The two decodes get different windows: request 2 ends at 6 s and request 3 at 7
                // s.
                decode.decode = ledger::SampleWindow { 0, sec(4.0 + double(request)) };
                decode.complete = true;
                decode.acoustic_boundaries_complete = true;
                decode.q = 600'000;
                decode.surface = request == 2 ? "hollow" : "yellow";
                decode.original_text = decode.surface;
                component.decodes.push_back(decode);
            }
            ledger::testing::ScriptedWordAdmission::mutable_state(l).word_adjudication.components.push_back(component);
        });

        // Between windows the trial takes the lane: [0, 5 s), three seconds around the word.
        auto const t0 = Clock::time_point {} + std::chrono::hours(1);
        // Three seconds either side of a word at 1–2 s would be -2 to 5 s. The start is held at
        // zero, so the request covers 0–5 s and carries 80000 samples.
        rig.windows->tick_refinements(rig.sink.sender, t0);
        ASSERT_EQ(rig.parts.trail->opened_trials.size(), 1u);
        auto const trial = rig.parts.trail->opened_trials[0];
        EXPECT_EQ(trial.owner, disputed);
        auto requests = rig.take_requests();
        ASSERT_EQ(requests.size(), 1u);
        auto const& request = requests[0];
        // The trial's id with the top bit set. Ordinary windows are numbered 1, 2, 3 and so on, so
        // the two kinds of request cannot be confused when a completion comes back through the
        // same call.
        EXPECT_EQ(request.request_number, trial.id | (std::uint64_t { 1 } << 63));
        EXPECT_EQ(request.window, rig.range(0.0, 5.0));
        EXPECT_EQ(request.samples.size(), sec(5.0));
        EXPECT_EQ(rig.windows->word_trials_in_flight(), 1u);
        EXPECT_EQ(log.count(fmt::format("start=0 end={} window=0 phase=live receipt=accepted", sec(5.0))), 1u);
        // One at a time, at most one per 250 ms and one per window length of the head.
        rig.windows->tick_refinements(rig.sink.sender, t0 + std::chrono::seconds(1));
        EXPECT_TRUE(rig.take_requests().empty());

        rig.sink.drain();
        switch (end) {
        case End::Answered: {
            auto payload = payload_for(request);
            // The answer agrees with Apple's word and lies inside the disputed range, 1.1–1.9 s
            // within 1–2 s, so it can be weighed against that word.
            payload.text = "hello";
            payload.evidence.segment_grain = stt::TailSegmentGrain::Word;
            payload.segments = { { "hello", rig.range(1.1, 1.9), stt::TailSegmentGrain::Word, std::nullopt } };
            rig.windows->complete_whisper_window(rig.sink.sender, completion_of(request, std::move(payload)));
            break;
        }
        case End::Failed: {
            // A failed job carries a message instead of a result. The trial is then closed as
            // inference_failed, not left open for another attempt.
            TailPatchCompletion failed { TailPatchInFlight::of(request), std::unexpected(std::string("local execution cancelled or drain deadline expired")) };
            rig.windows->complete_whisper_window(rig.sink.sender, std::move(failed));
            break;
        }
        case End::Stopped:
            // The same time is passed as now and as deadline, so the trial expires in this one
            // call.
            rig.windows->stop_refinements_tick(rig.sink.sender, t0 + std::chrono::seconds(2), t0 + std::chrono::seconds(2));
            break;
        }
        EXPECT_EQ(rig.windows->word_trials_in_flight(), 0u);
        // Closed once. (An answer may open and answer the trials it shares, too.)
        std::vector<ledger::WordTrialReceipt> receipts;
        // Filtering by id keeps the check to the trial opened above. A count of two would mean
        // that one trial was closed twice.
        for (auto const& receipt : rig.parts.trail->closed_trials)
            if (receipt.trial.id == trial.id)
                receipts.push_back(receipt);
        ASSERT_EQ(receipts.size(), 1u);
        auto const& closed = receipts[0];
        if (end == End::Failed) {
            EXPECT_EQ(closed.reason, "inference_failed");
        } else if (end == End::Stopped) {
            EXPECT_EQ(closed.reason, "stop_deadline");
        } else {
            // The ledger weighed the answer's words against the disputed one.
            EXPECT_TRUE(closed.reason == "resolved" || closed.reason == "unresolved") << closed.reason;
            auto const mutations = of_kind<ev::LedgerMutation>(rig.sink.drain());
            EXPECT_TRUE(std::ranges::any_of(mutations, [&](auto const& m) {
                return m.identity.producer == P::Whisper && m.identity.occurrence == disputed && m.text == "hello";
            }));
        }
        // Checked for all three endings: a trial left open in the ledger would otherwise go
        // unnoticed, since the windows' own count is already zero.
        EXPECT_TRUE(rig.with([&](AcousticLedger& l) { return l.state().word_trials.open_word_trials.empty(); }));
    }
}

TEST(WhisperWindows, TheDirectTranscriptDropsWordsOverSilenceAndUnpinnedRepeats)
{
    // Without the seal ledger the decode is the transcript itself. Speech at
    // 0–5 s only, one Silero range: a word at 7 s is over measured silence,
    // and "the the" inside one range has no voiced stretch of its own.
    Rig rig({ { 0.0, 5.0 } });
    // This switch sends a completed window down the direct path, where the decode's words become
    // text without ledger owners to hold them.
    rig.state->seal_ledger_enabled = false;
    auto taken = rig.pump_requests();
    ASSERT_FALSE(taken.empty());
    ASSERT_EQ(taken[0].window.sample_start, 0u);
    auto payload = payload_for(taken[0]);
    // Two words should go: the second "the", which shares one speech range with the first, and
    // "ghost" at 7 s, where speech ended at 5. The window 0–9 covers them all, so neither is
    // dropped for lying outside it.
    for (auto const& [word, from, to] : std::vector<std::tuple<std::string, double, double>> {
             { "open", 1.0, 1.4 }, { "the", 1.5, 1.7 }, { "the", 1.8, 2.0 }, { "door", 2.1, 2.5 }, { "ghost", 7.0, 7.4 } }) {
        payload.segments.push_back(stt::TimedTailSegment { word, rig.range(from, to), stt::TailSegmentGrain::Word, std::nullopt });
        payload.text += (payload.text.empty() ? "" : " ") + word;
    }
    payload.evidence.segment_grain = stt::TailSegmentGrain::Word;
    rig.sink.drain();
    // Called directly first, to check the text itself. The drain after it removes what this call
    // reported, so the warnings counted below come from the completion alone.
    EXPECT_EQ(rig.windows->direct_transcript_text(rig.sink.sender, payload), "open the door");
    rig.sink.drain();
    rig.windows->complete_whisper_window(rig.sink.sender, completion_of(taken[0], std::move(payload)));
    auto const events = rig.sink.drain();
    auto const over_silence = warnings(events, "direct_word_over_silence");
    ASSERT_EQ(over_silence.size(), 1u);
    // The warning gives the range of the dropped word, samples 112000 to 118400. Only the start of
    // the message is fixed here; the reason may vary.
    EXPECT_TRUE(over_silence[0].message.starts_with(fmt::format("samples={}..{} reason=", sec(7.0), sec(7.4)))) << over_silence[0].message;
    auto const repeats = warnings(events, "direct_unpinned_repeats_dropped");
    ASSERT_EQ(repeats.size(), 1u);
    // The warning about repeats gives the range of the whole window, 0 to 144000, with the number
    // of words dropped from it.
    EXPECT_EQ(repeats[0].message, fmt::format("samples=0..{} dropped=1", sec(9.0)));
}

TEST(WhisperWindows, AGoneLaneStillPlansButDecodesNothing)
{
    auto& log = test::captured_log();
    log.clear();
    Rig rig;
    auto const owner = rig.apple_owner(1.0, 2.0, "hello world");
    // Closing the receiving end makes sends fail for good, unlike a full channel, where a window
    // waits for room.
    rig.requests.close();
    rig.windows->tick_refinements(rig.sink.sender, Clock::time_point {});
    EXPECT_TRUE(rig.windows->plan_only());
    // Each of the five windows gets a receipt, but the lost lane is warned about once. The owner
    // is released too: with no decoder left, waiting for Whisper would keep the stop from ever
    // finishing.
    EXPECT_EQ(log.count("receipt=lane_unavailable"), 5u);
    EXPECT_EQ(warnings(rig.sink.drain(), "live_refinement_lane_gone").size(), 1u);
    EXPECT_FALSE(rig.whisper_open(owner));
    EXPECT_FALSE(rig.windows->work_pending());
}

// The warning of each refinement failure, in the order of its index.
constexpr std::array<std::string_view, 7> refinement_warnings { "live_refinement_lane_gone", "live_refinement_pcm_unavailable",
    "live_refinement_invalid_identity", "live_refinement_no_label", "live_refinement_stop_deadline", "live_refinement_not_scheduled",
    "live_refinement_qualification_refused" };

// A closed utterance whose owned PCM does not qualify fails its Whisper
// refinement with the reason the slicing saw: PCM there but refused (digital
// zero), or no PCM at all (past the capture's end).
TEST(WhisperWindows, AnUtteranceThatFailsQualificationWarnsWhyItsRefinementFailed)
{
    // The warning and the exit are two reports of the same cause, one for the refinement and one
    // for the retained Apple words. Both must name the same reason.
    struct Case {
        std::string_view name;
        bool digital_zero;
        double from;
        std::string_view warning;
        std::string_view exit;
    };
    std::vector<Case> const cases {
        { "digital zero", true, 1.0, "live_refinement_qualification_refused", "qualification_failed_refused" },
        { "past the capture", false, 25.0, "live_refinement_pcm_unavailable", "qualification_failed_pcm_unavailable" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.state->silero_slicing = true;
        if (c.digital_zero) {
            // The audio is replaced by 20 s of zeros. The samples exist, so slicing succeeds and
            // it is the qualification that refuses; the measured speech ranges stay as they were.
            LiveAudioBuffer zero(60 * whisper_windows_rate);
            std::vector<float> const samples(sec(20.0), 0.0f);
            zero.push(samples);
            rig.pcm = std::move(zero);
            // The rig has already shown the old audio to the state and the windows, so they are
            // given a fresh view after the swap.
            rig.observe();
        }
        auto const utterance = rig.range(c.from, c.from + 2.0);
        // The utterance is opened and then closed at the end of its range, because the final below
        // is sealed against a closed utterance.
        rig.ingress.utterances().open_new(utterance, utterance.sample_start);
        rig.ingress.utterances().close_open(utterance.sample_end);
        // Segment times are seconds from the start of the capture, not of the utterance. For the
        // first case the word runs from 1.2 to 1.6 s inside 1–3 s.
        auto const start = static_cast<float>(c.from + 0.2);
        std::vector<TranscriptSegment> const segments { { "hello", start, start + 0.4f, std::nullopt } };
        rig.state->seal_utterance_final(rig.sink.sender, "hello", segments, static_cast<float>(c.from + 2.0));
        auto const events = rig.sink.drain();
        std::vector<ev::Warning> failed;
        // Other warnings are expected in the same batch, such as the one about retained words, so
        // only the refinement codes are counted. More than one would mean the failure was reported
        // twice.
        for (auto const& w : of_kind<ev::Warning>(events))
            if (std::ranges::find(refinement_warnings, w.code) != refinement_warnings.end())
                failed.push_back(w);
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].code, c.warning);
        // The range is the utterance's: 16000 to 48000 in the first case and 400000 to 432000 in
        // the second, where the capture ends at 320000.
        EXPECT_EQ(failed[0].message,
            fmt::format("session=take epoch=1 occurrence=0 samples={}..{} refinement_not_completed=true", utterance.sample_start, utterance.sample_end));
        auto const retained = warnings(events, "apple_words_retained");
        ASSERT_EQ(retained.size(), 1u);
        // The message of this warning is JSON, so the exit is read as a field and not matched as
        // text.
        EXPECT_EQ(nlohmann::json::parse(retained[0].message)["exit"], c.exit);
        EXPECT_TRUE(rig.with([](AcousticLedger& l) { return l.qualified_occurrences().empty(); }));
    }
}

// Each failure's index has its warning name.
TEST(WhisperWindows, EachRefinementFailureIndexHasItsWarningName)
{
    auto const& names = refinement_warnings;
    // The cast ties the array to the declared order of the failures. Reordering either one alone
    // makes an index report the wrong name.
    for (std::size_t index = 0; index < names.size(); ++index)
        EXPECT_EQ(as_str(static_cast<RefinementFailure>(index)), names[index]) << index;
    // Pins the last named failure to the last entry, so the array cannot be short of it or run
    // past it.
    EXPECT_EQ(as_str(RefinementFailure::QualificationRefused), names.back());
    // An index past the table, here 7, falls back to the lane-gone name. If a new failure with its
    // own name is added at the end, this line fails and shows that the array needs an entry too.
    EXPECT_EQ(as_str(static_cast<RefinementFailure>(names.size())), "live_refinement_lane_gone");
}

} // namespace
} // namespace palavo::streaming
