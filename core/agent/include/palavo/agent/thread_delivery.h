// The one place where a finished agent run becomes a persisted thread, and the
// selection of the current Vez consultation. Heavy (nlohmann/json, through
// the thread model): include it from source files only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/agent/consultation_journal.h>
#include <palavo/agent/thread.h>
#include <palavo/agent/thread_delivery_receipt.h>
#include <palavo/agent/thread_store.h>

namespace palavo::agent {

enum class ThreadDeliverySource : std::uint8_t { VoiceAssistive, Composer, MaxConsultation, LegacyFallback, RunMonitor };

// "voice-assistive", "composer", "max-consultation", "legacy-fallback", "run-monitor".
std::string_view as_str(ThreadDeliverySource source);

struct ThreadDeliveryRequest {
    std::string thread_id;
    std::vector<ThreadMessage> messages;
    std::string provider;
    std::string model;
    std::string mode;
    std::vector<std::string> tags;
    SystemTime delivered_at {};
    ThreadDeliverySource source { ThreadDeliverySource::Composer };
};

// A user message followed, anywhere later, by an assistant message.
bool has_completed_exchange(std::vector<ThreadMessage> const& messages);
// A non-blank text block adds its text; a tool result recurses; others add nothing.
void extract_text_from_block(nlohmann::json const& block, std::vector<std::string>& texts);

class ThreadDeliveryGateway {
public:
    // The default store: "Failed to initialize ThreadStore".
    static Result<ThreadDeliveryGateway> create();
    explicit ThreadDeliveryGateway(ThreadStore store)
        : m_store(std::move(store))
    {
    }

    ThreadStore const& store() const { return m_store; }

    // Loads and saves under the store's read-modify-write lock.
    Result<ThreadDeliveryReceipt> deliver(ThreadDeliveryRequest const& request) const;

    Result<std::string> selected_max_consultation_id() const;
    Result<std::string> begin_new_max_consultation(std::string_view expected_id) const;
    Result<std::optional<ConsultationRecoverySnapshot>> inspect_selected_max_consultation() const;

    // Logs the abandon and notes every dropped instruction in the
    // consultation's thread (nothing to note when the thread does not exist).
    Result<void> record_consultation_recovery(std::string_view consultation_id, ConsultationRecovery const& recovery) const;

    // The excerpts of up to three related local threads (newest first,
    // without the consultation's own) found by the words of the newest user
    // message of `history` that has words of more than four characters; as
    // compact JSON text, or nothing. No such message: the index is not opened.
    Result<std::optional<std::string>> consultation_recovery_context(std::string_view consultation_id,
        std::vector<Message> const& history) const;

private:
    ThreadStore m_store;
};

} // namespace palavo::agent
