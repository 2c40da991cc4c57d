/*
 * Keeps process-wide indicator state for the assistive session and for running agent sends, and
 * mirrors the recording mode to the tray and badge. The flag and the counter are atomics, so they
 * can be read without a lock.
 */
#include <palavo/controller/assistive_indicators.h>
#include <palavo/controller/recording_controller.h>


#include <atomic>

namespace palavo::controller {

namespace {

std::atomic<bool>& assistive_flag()
{
    static std::atomic<bool> flag { false };
    return flag;
}

// A count, not a flag, because sends can overlap: with two guards alive, the first to end takes it
// from 2 to 1 and a send still shows as in flight.
std::atomic<std::uint64_t>& sends_in_flight()
{
    static std::atomic<std::uint64_t> count { 0 };
    return count;
}

} // namespace

bool assistive_session_active() { return assistive_flag().load(); }
void store_assistive_session(bool active) { assistive_flag().store(active); }
bool is_agent_send_in_flight() { return sends_in_flight().load() != 0; }

AgentSendInFlightGuard::AgentSendInFlightGuard() { sends_in_flight().fetch_add(1); }
AgentSendInFlightGuard::~AgentSendInFlightGuard() { sends_in_flight().fetch_sub(1); }

void RecordingController::set_assistive_session(bool active)
{
    store_assistive_session(active);
    m_deps.chrome->set_tray_assistive_session(active);
}

void RecordingController::publish_recording_indicator(os::BadgeMode mode, bool show_badge)
{
    // The flag and tray follow the mode even when no badge is wanted; any mode other than
    // Assistive clears the assistive state.
    set_assistive_session(mode == os::BadgeMode::Assistive);
    m_deps.chrome->set_tray_indicator_mode(mode);
    if (!show_badge)
        return;
    auto const config = get_config();
    m_deps.chrome->show_badge(os::HoldBadgeConfig::from_mode_with_base_diameter(mode, static_cast<double>(config.hold_badge_size)));
}

} // namespace palavo::controller
