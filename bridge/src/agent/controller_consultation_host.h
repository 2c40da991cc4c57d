// The Vez consultation host of the running process: the shared recording
// controller's consultation slot, settings and approval broker behind
// `MaxConsultationHost`. The hotkey runtime installs one when it builds the
// controller and empties the slot once the controller has settled at shutdown.
#pragma once

#include <memory>

#include <palavo/controller/recording_controller.h>

#include "agent/max_consultation_turn.h"

namespace palavo::bridge {

class ControllerConsultationHost final : public MaxConsultationHost {
public:
    explicit ControllerConsultationHost(std::shared_ptr<controller::RecordingController> controller);

    ipc::BroadcastReceiver<MaxConsultationEvent> subscribe_max_consultation_events() override;
    boost::asio::awaitable<std::shared_ptr<config::RuntimeSettingsSnapshot const>> runtime_settings() override;
    // Selected with the settings in force when the turn asks.
    boost::asio::awaitable<Result<std::shared_ptr<agent::vez::MaxConsultation>>> selected_max_consultation() override;
    std::shared_ptr<agent::ApprovalBroker const> max_approval_broker() override;

private:
    std::shared_ptr<controller::RecordingController> m_controller;
};

} // namespace palavo::bridge
