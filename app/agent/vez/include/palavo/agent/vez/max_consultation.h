// The application-side owner of one Vez consultation: the formatting agent of
// the "max" policy. It builds its consultation runtime on first use (one
// build however many callers race for it; a failed build is retried by the
// next use), admits the assistive lane's provider for each turn, prepares the
// runtime's owner, and judges whether a spoken group is complete.
//
//   auto vez = MaxConsultation::start_deferred(id, snapshot, registry_factory, approval, ui_sink, lease_path);
//   auto answer = co_await vez->execute(turn_id, text, snapshot);
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <palavo/agent/agent_session.h>
#include <palavo/agent/consultation_groups.h>
#include <palavo/agent/consultation_runtime.h>
#include <palavo/agent/oneshot.h>
#include <palavo/agent/thread_delivery.h>
#include <palavo/agent/vez/admission.h>
#include <palavo/agent/vez/readiness.h>
#include <palavo/ai_formatting/formatter_interfaces.h>
#include <palavo/runtime/async_runtime.h>

namespace palavo::agent::vez {

using ToolRegistryFactory = std::function<std::shared_ptr<ToolRegistry const>()>;

// What a consultation is built with; the defaults are the product's.
struct MaxConsultationServices {
    // `create_agent_provider` when empty.
    std::function<Result<std::unique_ptr<AgentProvider>>(config::RuntimeSettingsSnapshot const&)> provider;
    // `process_account_ids` when empty.
    AccountIdLookup account_ids;
    // The default thread store's gateway when empty.
    std::function<Result<ThreadDeliveryGateway>()> gateway;
    // The consultation runtime's options besides the lease path.
    ConsultationOptions options;
    std::chrono::milliseconds readiness_limit { readiness_time_limit };
};

class MaxConsultation final : public llm::FormattingAgent, public std::enable_shared_from_this<MaxConsultation> {
public:
    // Copies the snapshot and captures the asynchronous runtime current now;
    // reads and starts nothing.
    static std::shared_ptr<MaxConsultation> start_deferred(std::string id, config::RuntimeSettingsSnapshot const& snapshot,
        ToolRegistryFactory registry_factory, std::optional<ToolApprovalCallback> approval, ConsultationUiSink ui_sink,
        std::filesystem::path turn_lease_path, MaxConsultationServices services = {});

    std::string const& id() const { return m_id; }

    // The consultation runtime, built on the first call (blocking file I/O).
    Result<ConsultationRuntime> runtime();
    // Refuses everything from now on with "Vez consultation is closed".
    void close();
    // Closes only when nothing is in flight: one never built is simply marked
    // closed; a built one asks its owner, whose refusal leaves it open.
    boost::asio::awaitable<Result<void>> close_if_idle();

    boost::asio::awaitable<Result<ConsultationPreparation>> prepare(config::RuntimeSettingsSnapshot snapshot);
    Result<ConsultationTurn> prepare_turn(std::string turn_id, std::string text, std::vector<ImageAttachment> images,
        config::RuntimeSettingsSnapshot const& snapshot) const;
    Result<OneShotReceiver<Result<ConsultationAnswer>>> enqueue(std::string turn_id, std::string text,
        std::vector<ImageAttachment> images, config::RuntimeSettingsSnapshot const& snapshot);

    boost::asio::awaitable<Result<std::string>> execute(std::string const& turn_id, std::string const& text,
        config::RuntimeSettingsSnapshot const& snapshot) override;
    boost::asio::awaitable<Result<bool>> assess_group(std::shared_ptr<SealedConsultationInput const> input,
        config::RuntimeSettingsSnapshot const& snapshot) override;
    Result<std::shared_ptr<PreparedConsultationGroup>> prepare_group(std::shared_ptr<SealedConsultationInput const> input,
        config::RuntimeSettingsSnapshot const& snapshot) override;

    Result<StreamOptions> stream_options(config::RuntimeSettingsSnapshot const& snapshot) const;
    Result<AdmittedConsultationProvider> admitted_provider(config::RuntimeSettingsSnapshot const& snapshot) const;

private:
    struct Startup {
        config::RuntimeSettingsSnapshot snapshot;
        std::optional<runtime::RuntimeHandle> runtime;
    };

    MaxConsultation(std::string id, Startup startup, ToolRegistryFactory registry_factory,
        std::optional<ToolApprovalCallback> approval, ConsultationUiSink ui_sink, std::filesystem::path lease_path,
        MaxConsultationServices services);
    Result<std::unique_ptr<AgentProvider>> make_provider(config::RuntimeSettingsSnapshot const& snapshot) const;
    // Callers hold the state mutex.
    Result<ConsultationRuntime> build_runtime(Startup const& startup);

    std::string const m_id;
    MaxConsultationServices const m_services;
    mutable std::mutex m_mutex;
    std::optional<Startup> m_startup;
    ToolRegistryFactory m_registry_factory;
    std::optional<ToolApprovalCallback> m_approval;
    ConsultationUiSink m_ui_sink;
    std::filesystem::path m_lease_path;
    std::optional<ConsultationRuntime> m_runtime;
    bool m_closed { false };
};

} // namespace palavo::agent::vez
