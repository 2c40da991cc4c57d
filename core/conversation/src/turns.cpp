/*
 * Decides from one voiced flag at a time whose turn it is, and keeps the latest turns with their
 * total duration. update drives the state machine by comparing the clock with stored instants. It
 * has no step from Processing to AssistantSpeaking and does not leave Processing on silence, so
 * the caller has to go on with start_assistant_turn and finish_turn.
 */
#include <palavo/conversation/turns.h>

#include <palavo/base/enum_names.h>

namespace palavo::conversation {

namespace {
// In the order of ConversationState.
constexpr std::string_view state_names[] = { "Idle", "UserSpeaking", "Processing", "AssistantSpeaking", "Interrupted" };
// Fails the build when a name is missing; a state added after Interrupted has to be named here
// too.
static_assert(std::size(state_names) == std::size_t(ConversationState::Interrupted) + 1);
} // namespace

std::string_view debug_name(ConversationState state) { return enum_name(state_names, state, "Unknown"); }

TurnManager::TurnManager(MonotonicClock clock)
    : m_clock(std::move(clock))
{
}

TurnUpdate TurnManager::update(bool voiced)
{
    auto const now = m_clock();
    auto const before = m_state;
    switch (m_state) {
    case ConversationState::Idle:
        if (voiced) {
            m_speech_start = now;
            m_last_voice = now;
            m_silence_start.reset();
            m_state = ConversationState::UserSpeaking;
        }
        break;
    case ConversationState::UserSpeaking:
        if (voiced) {
            m_last_voice = now;
            m_silence_start.reset();
            break;
        }
        // Only the first silent frame sets the start. With 80 ms frames and the 800 ms default,
        // the eleventh silent frame in a row ends the speech.
        if (!m_silence_start)
            m_silence_start = now;
        if (now - *m_silence_start < end_silence_ms)
            break;
        // Measured from first to last voice, without the trailing silence. At 80 ms a frame, two
        // voiced frames span 80 ms and are dropped as noise, three span 160 ms and make a turn.
        if (m_last_voice.value_or(now) - m_speech_start.value_or(now) < min_speech_ms) {
            m_speech_start.reset();
            m_state = ConversationState::Idle;
        } else {
            m_user_turn_complete = true;
            m_state = ConversationState::Processing;
        }
        break;
    case ConversationState::Processing:
        // Speaking again before the answer starts withdraws the completed turn and opens a new
        // stretch of speech.
        if (voiced && allow_barge_in) {
            m_speech_start = now;
            m_last_voice = now;
            m_silence_start.reset();
            m_user_turn_complete = false;
            m_state = ConversationState::UserSpeaking;
        }
        break;
    case ConversationState::AssistantSpeaking:
        if (!voiced) {
            m_last_voice.reset();
        } else if (allow_barge_in) {
            // Here the last voice marks where the current stretch of voice began.
            if (!m_last_voice)
                m_last_voice = now;
            // The first voiced frame measures 0 ms, so at 80 ms a frame the fourth in a row, at
            // 240 ms, is the one that interrupts.
            if (now - *m_last_voice >= barge_in_ms) {
                m_speech_start = now;
                m_state = ConversationState::Interrupted;
            }
        }
        break;
    // Lasts for one update: voice goes on as a user turn whose start is the interrupting frame,
    // silence drops it.
    case ConversationState::Interrupted:
        if (voiced) {
            m_last_voice = now;
            m_silence_start.reset();
            m_state = ConversationState::UserSpeaking;
        } else {
            m_speech_start.reset();
            m_last_voice.reset();
            m_state = ConversationState::Idle;
        }
        break;
    }
    return { m_state, m_state != before };
}

void TurnManager::start_assistant_turn()
{
    m_assistant_start = m_clock();
    m_user_turn_complete = false;
    // The user's last voice would otherwise count as voice already lasting
    // and let the first voiced frame interrupt the answer.
    m_last_voice.reset();
    m_silence_start.reset();
    m_state = ConversationState::AssistantSpeaking;
}

void TurnManager::finish_turn()
{
    m_assistant_start.reset();
    m_user_turn_complete = false;
    m_speech_start.reset();
    m_silence_start.reset();
    m_state = ConversationState::Idle;
}

void TurnManager::reset()
{
    m_speech_start.reset();
    m_last_voice.reset();
    m_silence_start.reset();
    m_assistant_start.reset();
    m_user_turn_complete = false;
    m_state = ConversationState::Idle;
}

// The duration starts at 0; add_turn sums it on entry, so a value meant for the total has to be
// set before that.
Turn Turn::user(std::vector<CodeFrame> codes)
{
    return Turn { "user", std::move(codes), std::nullopt, std::chrono::system_clock::now(), std::chrono::milliseconds { 0 } };
}

Turn Turn::assistant(std::vector<CodeFrame> codes)
{
    return Turn { "assistant", std::move(codes), std::nullopt, std::chrono::system_clock::now(), std::chrono::milliseconds { 0 } };
}

// Reads the clock at once, which works because m_clock is declared before m_started.
ConversationContext::ConversationContext(MonotonicClock clock)
    : m_clock(std::move(clock))
    , m_started(m_clock())
{
}

void ConversationContext::add_turn(Turn turn)
{
    m_total += turn.duration;
    if (m_turns.size() >= max_turns) {
        auto const oldest = m_turns.front().duration;
        // The new turn is already in the total here; the result is held at zero or above.
        m_total = oldest > m_total ? std::chrono::milliseconds { 0 } : m_total - oldest;
        m_turns.pop_front();
    }
    m_turns.push_back(std::move(turn));
}

void ConversationContext::reset()
{
    m_turns.clear();
    m_total = std::chrono::milliseconds { 0 };
    m_started = m_clock();
    m_summary.reset();
}

} // namespace palavo::conversation
