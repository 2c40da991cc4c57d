// Turn taking between the user and the assistant, and the last turns held
// as context.
//
//   TurnManager turns(clock);
//   auto [state, changed] = turns.update(voiced);   // once per 80 ms frame
//
// Time is read from the given monotonic clock at each update, never counted
// in frames, so a late frame does not stretch a pause.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palavo::conversation {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
using Instant = std::chrono::steady_clock::time_point;

enum class ConversationState : std::uint8_t { Idle, UserSpeaking, Processing, AssistantSpeaking, Interrupted };
// "Idle", "UserSpeaking", ...
std::string_view debug_name(ConversationState state);

struct TurnUpdate {
    ConversationState state;
    bool changed { false };
};

class TurnManager {
public:
    explicit TurnManager(MonotonicClock clock);

    std::chrono::milliseconds min_speech_ms { 100 };
    std::chrono::milliseconds end_silence_ms { 800 };
    std::chrono::milliseconds barge_in_ms { 200 };
    bool allow_barge_in { true };

    TurnUpdate update(bool voiced);
    // The answer starts: AssistantSpeaking, the completion flag cleared.
    void start_assistant_turn();
    // The answer is done (or there was nothing to answer): Idle, the
    // assistant start and the completion flag cleared.
    void finish_turn();
    void reset();

    ConversationState state() const { return m_state; }
    bool user_turn_complete() const { return m_user_turn_complete; }
    std::optional<Instant> speech_start() const { return m_speech_start; }
    std::optional<Instant> last_voice() const { return m_last_voice; }
    std::optional<Instant> assistant_start() const { return m_assistant_start; }

private:
    MonotonicClock m_clock;
    std::optional<Instant> m_speech_start;
    std::optional<Instant> m_last_voice;
    std::optional<Instant> m_silence_start;
    std::optional<Instant> m_assistant_start;
    bool m_user_turn_complete { false };
    ConversationState m_state { ConversationState::Idle };
};

// The codec codes of one frame: one code per codebook.
using CodeFrame = std::vector<std::uint32_t>;

struct Turn {
    std::string role; // "user" or "assistant"
    std::vector<CodeFrame> codes;
    std::optional<std::string> text;
    std::chrono::system_clock::time_point made;
    std::chrono::milliseconds duration { 0 };

    static Turn user(std::vector<CodeFrame> codes);
    static Turn assistant(std::vector<CodeFrame> codes);
};

class ConversationContext {
public:
    static constexpr std::size_t max_turns = 20;

    explicit ConversationContext(MonotonicClock clock);

    // Past `max_turns`, the oldest turn goes (and its duration with it).
    void add_turn(Turn turn);
    void reset();

    std::deque<Turn> const& turns() const { return m_turns; }
    std::chrono::milliseconds total_duration() const { return m_total; }
    Instant started() const { return m_started; }
    std::optional<std::string> const& summary() const { return m_summary; }

private:
    MonotonicClock m_clock;
    std::deque<Turn> m_turns;
    std::chrono::milliseconds m_total { 0 };
    Instant m_started;
    std::optional<std::string> m_summary;
};

} // namespace palavo::conversation
