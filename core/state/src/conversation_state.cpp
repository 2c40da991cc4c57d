/*
 * Keeps the last response id of each conversation mode in process memory behind one reader-writer
 * lock. Reading copies the id out under a shared lock, while setting and resetting take the lock
 * exclusively and log after releasing it.
 */
#include <palavo/base/log.h>
#include <palavo/state/conversation_state.h>

#include <mutex>
#include <shared_mutex>

namespace palavo::state {

namespace {

struct ConversationState {
    std::shared_mutex mutex;
    std::optional<std::string> formatting;
    std::optional<std::string> assistive;

    std::optional<std::string>& slot(AiMode mode) { return mode == AiMode::Formatting ? formatting : assistive; }
};

ConversationState& get_state()
{
    // Never deleted, so the mutex and ids stay usable while other static objects are destroyed at
    // exit.
    static ConversationState* state = new ConversationState;
    return *state;
}

constexpr std::string_view target = "palavo::state";

} // namespace

char const* debug_name(AiMode mode) { return mode == AiMode::Formatting ? "Formatting" : "Assistive"; }

std::optional<std::string> get_previous_response_id_for_mode(AiMode mode)
{
    auto& state = get_state();
    std::shared_lock lock(state.mutex);
    return state.slot(mode);
}

void set_response_id_for_mode(AiMode mode, std::string id)
{
    auto& state = get_state();
    {
        std::unique_lock lock(state.mutex);
        // Copied, not moved, because the log line below still reads id.
        state.slot(mode) = id;
    }
    log::info(target, "Stored {} mode response_id: {}", debug_name(mode), id);
}

void reset_conversation_for_mode(AiMode mode)
{
    auto& state = get_state();
    {
        std::unique_lock lock(state.mutex);
        state.slot(mode).reset();
    }
    log::info(target, "{} mode conversation reset", debug_name(mode));
}

} // namespace palavo::state
