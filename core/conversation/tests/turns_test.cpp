/*
 * Tests turn taking, the bounded turn history, the 24 kHz resampler and the state names. The turn
 * tests set a fake clock, pass one voiced or silent flag to a TurnManager and compare the state it
 * returns, so thresholds are met exactly and no test sleeps. The clock is moved before the update
 * it belongs to, because time reaches the manager through the function it was given.
 */
#include <palavo/conversation/resampler24k.h>
#include <palavo/conversation/turns.h>

#include <gtest/gtest.h>

#include <map>

namespace palavo::conversation {
namespace {

using namespace std::chrono_literals;
using State = ConversationState;

// The function from fn() points back at this object, so later writes to now are seen through it.
// The clock must stay in place and outlive its user, hence it is declared first in the tests.
struct FakeClock {
    Instant now {};
    MonotonicClock fn()
    {
        return [this] { return now; };
    }
};

// (time in ms, voiced)
using Timeline = std::vector<std::pair<int, bool>>;

// Both ends are included when they lie whole steps apart: every_80ms(0, 480, true) gives seven
// updates.
Timeline every_80ms(int from, int to, bool voiced)
{
    Timeline out;
    for (int t = from; t <= to; t += 80)
        out.emplace_back(t, voiced);
    return out;
}

Timeline join(std::initializer_list<Timeline> parts)
{
    Timeline out;
    for (auto const& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST(TurnManager, UserTurnTimelines)
{
    struct Case {
        char const* name;
        Timeline updates;
        // The state after each listed update (time in ms).
        std::vector<std::pair<int, State>> expected;
        bool complete;
    };
    // Silence counts from the first silent update, not from the last voice: in the first case 560
    // + 800 = 1360 ends the turn, while 1280 does not. In the third, voice at 1120 moves that
    // start from 480 to 1200, so 1920 is only 720 ms on.
    std::vector<Case> const cases {
        { "speech then 800 ms of silence ends the turn",
            join({ every_80ms(0, 480, true), every_80ms(560, 1360, false) }),
            { { 0, State::UserSpeaking }, { 560, State::UserSpeaking }, { 1280, State::UserSpeaking }, { 1360, State::Processing } }, true },
        { "a blip shorter than 100 ms is no turn",
            join({ { { 0, true } }, every_80ms(80, 880, false) }),
            { { 0, State::UserSpeaking }, { 800, State::UserSpeaking }, { 880, State::Idle } }, false },
        { "voice during the silence restarts its clock",
            join({ every_80ms(0, 400, true), every_80ms(480, 1040, false), { { 1120, true } }, every_80ms(1200, 1920, false) }),
            { { 1040, State::UserSpeaking }, { 1920, State::UserSpeaking } }, false },
    };
    for (auto const& c : cases) {
        FakeClock clock;
        TurnManager turns(clock.fn());
        // Keyed by time, so a timeline must not repeat a time; seen.at throws for an expected time
        // that had no update.
        std::map<int, State> seen;
        for (auto [t, voiced] : c.updates) {
            clock.now = Instant {} + std::chrono::milliseconds(t);
            seen[t] = turns.update(voiced).state;
        }
        for (auto [t, state] : c.expected)
            EXPECT_EQ(debug_name(seen.at(t)), debug_name(state)) << c.name << " at " << t << " ms";
        EXPECT_EQ(turns.user_turn_complete(), c.complete) << c.name;
    }
}

TEST(TurnManager, BargeInNeedsContinuousVoice)
{
    struct Case {
        char const* name;
        Timeline updates;
        State last;
    };
    // In the first case each voiced run spans 160 ms, though 480 ms pass overall; in the second
    // the run grows from 160 to 240 ms and crosses the limit.
    std::vector<Case> const cases {
        { "a silent update breaks the voice", { { 0, true }, { 80, true }, { 160, true }, { 240, false }, { 320, true }, { 400, true }, { 480, true } },
            State::AssistantSpeaking },
        { "200 ms of voice interrupts", { { 0, true }, { 80, true }, { 160, true }, { 240, true } }, State::Interrupted },
    };
    for (auto const& c : cases) {
        FakeClock clock;
        TurnManager turns(clock.fn());
        // The user spoke just before the answer started: that voice must not count.
        clock.now = Instant {} + 10s;
        turns.update(true);
        clock.now += 80ms;
        turns.start_assistant_turn();
        EXPECT_EQ(turns.state(), State::AssistantSpeaking);
        // Case times count from the answer's start at 10.08 s. Were the voice at 10 s counted, the
        // update at 160 would already span 240 ms.
        auto const base = clock.now;
        State last = turns.state();
        for (auto [t, voiced] : c.updates) {
            clock.now = base + std::chrono::milliseconds(t);
            last = turns.update(voiced).state;
        }
        EXPECT_EQ(debug_name(last), debug_name(c.last)) << c.name;
    }
}

TEST(TurnManager, ProcessingAndInterruptedHandOver)
{
    FakeClock clock;
    TurnManager turns(clock.fn());
    turns.update(true);
    clock.now += 200ms;
    turns.update(true);
    clock.now += 80ms;
    turns.update(false);
    clock.now += 800ms;
    // Silence began at 280 ms, so this update at 1080 completes exactly 800 ms.
    ASSERT_EQ(turns.update(false).state, State::Processing);
    // Voice while the answer is prepared restarts the user's turn.
    clock.now += 80ms;
    auto again = turns.update(true);
    EXPECT_TRUE(again.changed);
    EXPECT_EQ(again.state, State::UserSpeaking);
    EXPECT_FALSE(turns.user_turn_complete());
    EXPECT_EQ(turns.speech_start(), clock.now);

    turns.start_assistant_turn();
    turns.update(true);
    clock.now += 200ms;
    ASSERT_EQ(turns.update(true).state, State::Interrupted);
    clock.now += 80ms;
    EXPECT_EQ(turns.update(false).state, State::Idle);
    EXPECT_FALSE(turns.speech_start());
    EXPECT_FALSE(turns.last_voice());
    EXPECT_FALSE(turns.update(false).changed);
}

TEST(ConversationContext, TheTwentyFirstTurnDropsTheFirst)
{
    FakeClock clock;
    ConversationContext context(clock.fn());
    // Turn i carries code i, so the codes show which turns remain: 1 to 20, at 10 ms each.
    for (std::uint32_t i = 0; i < 21; ++i) {
        auto turn = Turn::user({ CodeFrame { i } });
        turn.duration = 10ms;
        context.add_turn(std::move(turn));
    }
    ASSERT_EQ(context.turns().size(), 20u);
    EXPECT_EQ(context.turns().front().codes[0][0], 1u);
    EXPECT_EQ(context.turns().back().codes[0][0], 20u);
    EXPECT_EQ(context.total_duration(), 200ms);
    EXPECT_EQ(context.turns().front().role, "user");
    EXPECT_EQ(Turn::assistant({}).role, "assistant");
    context.reset();
    EXPECT_TRUE(context.turns().empty());
    EXPECT_EQ(context.total_duration(), 0ms);
}

TEST(Resampler24k, RatiosLengthsAndInterpolation)
{
    auto down = Resampler24k::create(48000).value();
    EXPECT_FLOAT_EQ(down.ratio(), 0.5f);
    // Each sample equals its index, so an output value shows the input position it was read from.
    std::vector<float> ramp(3840);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<float>(i);
    auto half = down.resample(ramp);
    ASSERT_EQ(half.size(), 1920u);
    EXPECT_FLOAT_EQ(half[1], 2.0f);
    EXPECT_FLOAT_EQ(half[1919], 3838.0f);

    // Upsampling interpolates and repeats the last sample at the end.
    auto up = Resampler24k::create(16000).value();
    // At ratio 1.5, output 1 lies at input 0.667 and gives 0.667 * 3 = 2; output 2 lies at 1.333,
    // past the last sample.
    std::vector<float> const two { 0.0f, 3.0f };
    auto three = up.resample(two);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_FLOAT_EQ(three[1], 2.0f);
    EXPECT_FLOAT_EQ(three[2], 3.0f);

    // No state carries over from one call to the next.
    auto again = up.resample(two);
    EXPECT_FLOAT_EQ(again[1], 2.0f);

    auto same = Resampler24k::create(24000).value();
    EXPECT_EQ(same.resample(two).size(), 2u);
    EXPECT_FALSE(Resampler24k::create(0));
}

TEST(ConversationState, DebugNames)
{
    // List positions are cast to the enum, so this also pins the enumerators' numeric order.
    std::string_view const names[] = { "Idle", "UserSpeaking", "Processing", "AssistantSpeaking", "Interrupted" };
    for (std::size_t i = 0; i < std::size(names); ++i)
        EXPECT_EQ(debug_name(static_cast<State>(i)), names[i]) << i;
    EXPECT_EQ(debug_name(static_cast<State>(std::size(names))), "Unknown");
}

} // namespace
} // namespace palavo::conversation
