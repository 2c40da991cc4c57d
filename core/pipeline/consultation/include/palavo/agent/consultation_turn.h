// The values that travel between the callers of a Vez consultation and its
// owner task: the requested turn, its answer, the provider admitted for the
// consultation, and the commands on the owner's channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <palavo/agent/agent_provider.h>
#include <palavo/agent/agent_session.h>
#include <palavo/agent/oneshot.h>
#include <palavo/agent/thread_delivery_receipt.h>
#include <palavo/base/error.h>
#include <palavo/config/settings/user_settings.h>

namespace palavo::agent {

// A provider admitted for the Vez lane, with its per-turn options.
struct AdmittedConsultationProvider {
    std::string name;
    std::shared_ptr<AgentProvider> provider;
    StreamOptions options;
};

// Whether a prepared provider keeps a response chain for the consultation,
// or the history is replayed with every turn.
enum class ConsultationPreparation : std::uint8_t { StoredChain, ReplayOnly };

struct ConsultationTurn {
    // The durable acceptance identity.
    std::string turn_id;
    std::string text;
    std::vector<ImageAttachment> images;
    std::string model;
    std::optional<std::string> system_prompt;
    std::optional<std::uint32_t> max_tokens;
    std::optional<float> temperature;
    bool reset_chain { false };
    std::string provider_name;
    config::FormattingPolicy policy { config::FormattingPolicy::Off };
    // Prepared in the owner before the turn runs.
    std::optional<AdmittedConsultationProvider> admitted_provider;
};

struct ConsultationAnswer {
    std::string turn_id;
    std::string text;
    // Its thread id is the consultation id.
    ThreadDeliveryReceipt receipt;
};

// The go-ahead of a held group turn.
struct ConsultationAuthorization { };

// Counts an admitted command until the owner has replied to it: creating one
// increments the shared counter, dropping it decrements.
class PendingTurn {
public:
    explicit PendingTurn(std::shared_ptr<std::atomic<std::uint64_t>> counter)
        : m_counter(std::move(counter))
    {
        m_counter->fetch_add(1);
    }
    PendingTurn(PendingTurn&&) noexcept = default;
    PendingTurn& operator=(PendingTurn&&) = delete;
    PendingTurn(PendingTurn const&) = delete;
    ~PendingTurn()
    {
        if (m_counter)
            m_counter->fetch_sub(1);
    }

private:
    std::shared_ptr<std::atomic<std::uint64_t>> m_counter;
};

// One admitted turn as the owner receives it.
struct PendingConsultationTurn {
    // Present for a capture group: the turn waits for it and is withdrawn
    // when the sender is dropped.
    std::optional<OneShotReceiver<ConsultationAuthorization>> authorization;
    ConsultationTurn turn;
    PendingTurn pending;
    OneShotSender<Result<ConsultationAnswer>> reply;
};

namespace owner_command {

struct Prepare {
    AdmittedConsultationProvider provider;
    PendingTurn pending;
    OneShotSender<Result<ConsultationPreparation>> reply;
};
struct Turn {
    std::unique_ptr<PendingConsultationTurn> turn;
};
struct Close {
    OneShotSender<bool> acknowledge;
};

} // namespace owner_command

using OwnerCommand = std::variant<owner_command::Prepare, owner_command::Turn, owner_command::Close>;

} // namespace palavo::agent
