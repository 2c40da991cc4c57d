// Dictated speech of a live capture reaches the Vez consultation in groups:
// stretches of the capture between boundaries the live session's
// consultation lane chooses. A group is sent only once every word in it is
// committed and sealed in the acoustic ledger, and exactly with the sealed
// text: it is sealed from the ledger, journaled as a held turn of the
// consultation, and runs only after the lane has sealed it once more, found
// it unchanged and authorized it.
//
//   auto queue = TRY(ConsultationInputQueue::create(session_id, epoch));
//   TRY(queue.append_boundary(boundary));
//   while (queue.skip_measured_silence(ledger, evidence)) { }
//   if (auto input = TRY(queue.ready(ledger, evidence))) {
//       auto prepared = TRY(runtime.prepare_group(*input, turn));
//       auto pending = TRY(queue.authorize_prepared(std::move(prepared), ledger, evidence));
//       auto answer = co_await std::move(pending).finish();
//       TRY(queue.acknowledge(answer->input));
//   }
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/acoustic_ledger/receipts.h>
#include <palavo/agent/consultation_turn.h>
#include <palavo/base/error.h>

namespace palavo::ledger {
class AcousticLedger;
}
namespace palavo::energy {
struct AcousticSpeechEvidence;
}

namespace palavo::agent {

// One sealed consultation group: the sample interval [sample_start,
// sample_end) of one capture and the ledger occurrences in it.
struct SealedConsultationInput {
    std::string session_id;
    std::vector<ledger::ConsultationPresentationMember> members;
    // The members' texts joined with one blank.
    std::string text;
    std::uint64_t capture_epoch { 0 };
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };

    // Nothing while the interval is not ready yet (coverage not observed past
    // its end, uncovered speech in it, an occurrence not committed, sealed,
    // closed or with text); an error when the interval is invalid or cuts
    // through an occurrence.
    static Result<std::optional<SealedConsultationInput>> from_ledger(ledger::AcousticLedger const& ledger,
        std::string_view session_id, std::uint64_t capture_epoch, std::uint64_t sample_start, std::uint64_t sample_end,
        energy::AcousticSpeechEvidence const& evidence);

    // "capture-group:{session id length}:{session id}:{epoch}:{start}:{end}".
    std::string turn_id_for_group() const;

    bool operator==(SealedConsultationInput const&) const = default;
};

// The provenance stored with a journaled group turn: compact JSON, keys
// "capture_epoch", "members" (each "capture_epoch", "sample_end",
// "sample_start", "seal_receipt", "session_id", "source_label"),
// "sample_end", "sample_start", "session_id".
std::string group_provenance_text(SealedConsultationInput const& input);

struct ConsultationGroupAnswer {
    SealedConsultationInput input;
    ConsultationAnswer answer;
};

// An authorized group whose journaled turn the owner runs.
class PendingConsultationGroup {
public:
    PendingConsultationGroup(std::string consultation_id, SealedConsultationInput input,
        OneShotReceiver<Result<ConsultationAnswer>> answer)
        : m_consultation_id(std::move(consultation_id))
        , m_input(std::move(input))
        , m_answer(std::move(answer))
    {
    }

    std::string const& consultation_id() const { return m_consultation_id; }
    SealedConsultationInput const& input() const { return m_input; }

    // The answer of the group's turn, checked against the group.
    boost::asio::awaitable<Result<ConsultationGroupAnswer>> finish() &&;

private:
    std::string m_consultation_id;
    SealedConsultationInput m_input;
    OneShotReceiver<Result<ConsultationAnswer>> m_answer;
};

// A journaled group turn held in the owner until it is authorized. Dropping
// it unauthorized withdraws the turn: the owner discards it from the journal
// unexecuted.
class PreparedConsultationGroup {
public:
    PreparedConsultationGroup(PendingConsultationGroup pending, OneShotSender<ConsultationAuthorization> authorization)
        : m_pending(std::move(pending))
        , m_authorization(std::move(authorization))
    {
    }

    SealedConsultationInput const& input() const { return m_pending.input(); }
    std::string const& consultation_id() const { return m_pending.consultation_id(); }

    // "consultation owner stopped before authorization" when the owner no
    // longer waits for it.
    Result<PendingConsultationGroup> authorize() &&;

private:
    PendingConsultationGroup m_pending;
    OneShotSender<ConsultationAuthorization> m_authorization;
};

// The boundaries of one capture's pending groups. Owned by one lane and used
// from one thread at a time. Every refusal leaves it unchanged.
class ConsultationInputQueue {
public:
    static constexpr std::size_t capacity = 16;

    // "consultation input requires capture identity".
    static Result<ConsultationInputQueue> create(std::string session_id, std::uint64_t capture_epoch);

    // True when queued; false for the last boundary again.
    Result<bool> append_boundary(std::uint64_t sample);
    // Widens the front group to the next boundary.
    Result<void> join_front();
    // The front group sealed from the ledger, or nothing (no boundary, not ready).
    Result<std::optional<SealedConsultationInput>> ready(ledger::AcousticLedger const& ledger,
        energy::AcousticSpeechEvidence const& evidence) const;
    // Retires a front group without measured speech and without any
    // occurrence once the coverage has been observed past its end.
    bool skip_measured_silence(ledger::AcousticLedger const& ledger, energy::AcousticSpeechEvidence const& evidence);
    // Seals the front again; authorizes the prepared group only when it is
    // the same input. On a failure the prepared group is dropped (withdrawn).
    Result<PendingConsultationGroup> authorize_prepared(PreparedConsultationGroup prepared,
        ledger::AcousticLedger const& ledger, energy::AcousticSpeechEvidence const& evidence) const;
    // Retires the answered front group.
    Result<void> acknowledge(SealedConsultationInput const& input);

    std::string const& session_id() const { return m_session_id; }
    std::uint64_t capture_epoch() const { return m_capture_epoch; }
    std::deque<std::uint64_t> const& boundaries() const { return m_boundaries; }
    std::uint64_t consumed() const { return m_consumed; }
    std::uint64_t last_boundary() const { return m_last_boundary; }

private:
    ConsultationInputQueue(std::string session_id, std::uint64_t capture_epoch)
        : m_session_id(std::move(session_id))
        , m_capture_epoch(capture_epoch)
    {
    }

    std::string m_session_id;
    std::uint64_t m_capture_epoch { 0 };
    std::deque<std::uint64_t> m_boundaries;
    std::uint64_t m_consumed { 0 };
    std::uint64_t m_last_boundary { 0 };
};

} // namespace palavo::agent
