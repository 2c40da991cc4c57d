/*
 * Answers the consultation turn's questions by passing them on to the shared recording controller,
 * which must not be null because every method dereferences it.
 */
#include "agent/controller_consultation_host.h"

#include <palavo/controller/vez_control.h>

namespace palavo::bridge {

ControllerConsultationHost::ControllerConsultationHost(std::shared_ptr<controller::RecordingController> controller)
    : m_controller(std::move(controller))
{
}

ipc::BroadcastReceiver<MaxConsultationEvent> ControllerConsultationHost::subscribe_max_consultation_events()
{
    return controller::subscribe_max_consultation_events(*m_controller);
}

boost::asio::awaitable<std::shared_ptr<config::RuntimeSettingsSnapshot const>> ControllerConsultationHost::runtime_settings()
{
    co_return m_controller->runtime_settings_arc();
}

// The body starts when the awaitable is awaited, not when this is called, so the settings are read
// at that moment. The host must outlive the awaitable.
boost::asio::awaitable<Result<std::shared_ptr<agent::vez::MaxConsultation>>> ControllerConsultationHost::selected_max_consultation()
{
    co_return controller::selected_max_consultation(*m_controller, m_controller->runtime_settings_arc());
}

std::shared_ptr<agent::ApprovalBroker const> ControllerConsultationHost::max_approval_broker()
{
    return controller::max_approval_broker(*m_controller);
}

} // namespace palavo::bridge
