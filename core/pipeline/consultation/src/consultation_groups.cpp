/*
 * Cuts a capture into consultation inputs at sample boundaries and guards the way from a sealed
 * interval to an answered group. The queue's consumed position and its front boundary delimit the
 * next interval, which is checked against the ledger and the speech evidence. An error means the
 * interval or the capture identity does not fit, while an empty optional means the source is not
 * ready and may be asked for again. Authorizing a prepared group reads the ledger afresh and
 * demands an equal input. Authorizing does not consume the interval: that takes an acknowledgement
 * or a skip over measured silence.
 */
#include <palavo/agent/consultation_groups.h>

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/acoustic_ledger/label_text.h>
#include <palavo/energy/capture_energy.h>

namespace palavo::agent {

namespace {

using ledger::OccurrenceIdentity;

// Ranges are half-open: [0, 100) and [100, 200) only touch, since 100 < 100 fails, so they do not
// overlap.
bool overlaps(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) { return a < d && c < b; }

// The coverage is usable for the interval: available, observed at least to
// its end. `uncovered_inside` also asks that no uncovered speech falls in it.
struct CoverageView {
    bool usable { false };
    bool uncovered_inside { false };
};

CoverageView coverage_for(ledger::AcousticLedger const& ledger, std::string_view session_id, std::uint64_t epoch,
    std::uint64_t start, std::uint64_t end, energy::AcousticSpeechEvidence const& evidence)
{
    auto const coverage = ledger.assess_seal_coverage(session_id, epoch, evidence, 0);
    CoverageView view;
    // An observation that stops early says nothing about the tail: 900 observed samples are not
    // enough for an interval ending at 1000.
    view.usable = coverage.status.kind != ledger::SealCoverageStatus::Kind::Unavailable && coverage.observed_samples
        && *coverage.observed_samples >= end;
    for (auto const& range : coverage.uncovered_speech_ranges) {
        if (overlaps(range.sample_start, range.sample_end, start, end))
            view.uncovered_inside = true;
    }
    return view;
}

// The ledger's occurrences of the capture (qualified or committed) sharing a
// sample with [start, end), in occurrence order, once each.
std::set<OccurrenceIdentity> occurrences_overlapping(ledger::AcousticLedger const& ledger, std::string_view session_id,
    std::uint64_t epoch, std::uint64_t start, std::uint64_t end)
{
    // The set merges an occurrence found in both maps and keeps them sorted, which the cursor walk
    // in `from_ledger` relies on.
    std::set<OccurrenceIdentity> found;
    auto collect = [&](OccurrenceIdentity const& occurrence) {
        if (occurrence.session == session_id && occurrence.capture_epoch == epoch
            && overlaps(occurrence.sample_start, occurrence.sample_end, start, end))
            found.insert(occurrence);
    };
    for (auto const& [occurrence, serial] : ledger.state().serials)
        collect(occurrence);
    for (auto const& [occurrence, committed] : ledger.state().committed)
        collect(occurrence);
    return found;
}

} // namespace

Result<std::optional<SealedConsultationInput>> SealedConsultationInput::from_ledger(ledger::AcousticLedger const& ledger,
    std::string_view session_id, std::uint64_t capture_epoch, std::uint64_t sample_start, std::uint64_t sample_end,
    energy::AcousticSpeechEvidence const& evidence)
{
    if (sample_start >= sample_end || capture_epoch == 0 || session_id.empty())
        return err(ErrorKind::invalid_argument, "invalid consultation capture interval");

    auto const coverage = coverage_for(ledger, session_id, capture_epoch, sample_start, sample_end, evidence);
    if (!coverage.usable || coverage.uncovered_inside)
        return std::nullopt;

    auto const occurrences = occurrences_overlapping(ledger, session_id, capture_epoch, sample_start, sample_end);
    // An interval without occurrences yields nothing rather than an input with empty text;
    // `skip_measured_silence` is the way past it.
    if (occurrences.empty())
        return std::nullopt;

    // Every occurrence must lie wholly inside the interval, one after another.
    std::uint64_t cursor = sample_start;
    for (auto const& occurrence : occurrences) {
        // For [0, 1000), occurrences [100, 400) and [400, 900) pass. A second one starting at 350
        // falls behind the cursor at 400, and one ending at 1100 passes the end. Gaps are allowed,
        // because uncovered speech was ruled out above.
        if (occurrence.sample_start < cursor || occurrence.sample_end > sample_end)
            return err(ErrorKind::invalid_argument, "consultation interval crosses or overlaps an occurrence");
        cursor = occurrence.sample_end;
    }

    SealedConsultationInput input;
    input.session_id = std::string(session_id);
    input.capture_epoch = capture_epoch;
    input.sample_start = sample_start;
    input.sample_end = sample_end;
    auto const& state = ledger.state();
    for (auto const& occurrence : occurrences) {
        // All or nothing: one member that is uncommitted, awaiting text recovery, without a closed
        // frontier, unsealed or blank holds back the whole interval, so no partial text gets out.
        if (!state.committed.contains(occurrence) || ledger.text_recovery_pending(occurrence))
            return std::nullopt;
        auto frontier = state.frontiers.find(occurrence);
        if (frontier == state.frontiers.end() || !frontier->second.is_closed())
            return std::nullopt;
        auto const* seal = ledger.seal_of(occurrence);
        auto text = ledger.text_of(occurrence);
        if (!seal || !text || ledger::is_blank_label(*text))
            return std::nullopt;
        // Tested before the member is added, so the space falls between labels and not in front of
        // the first.
        if (!input.members.empty())
            input.text += ' ';
        input.text += *text;
        input.members.push_back({ occurrence, std::move(*text), seal->seal_id });
    }
    return input;
}

std::string SealedConsultationInput::turn_id_for_group() const
{
    // The session's length comes first, so a colon inside the session cannot blur the fields:
    // session "ab", epoch 1, samples 0 to 1000 give "capture-group:2:ab:1:0:1000". The same
    // interval gives the same id, which lets the journal refuse a second admission.
    return fmt::format("capture-group:{}:{}:{}:{}:{}", session_id.size(), session_id, capture_epoch, sample_start, sample_end);
}

std::string group_provenance_text(SealedConsultationInput const& input)
{
    nlohmann::ordered_json members = nlohmann::ordered_json::array();
    for (auto const& member : input.members) {
        nlohmann::ordered_json entry;
        entry["capture_epoch"] = member.occurrence.capture_epoch;
        entry["sample_end"] = member.occurrence.sample_end;
        entry["sample_start"] = member.occurrence.sample_start;
        entry["seal_receipt"] = member.seal_receipt;
        entry["session_id"] = member.occurrence.session;
        entry["source_label"] = member.source_label;
        members.push_back(std::move(entry));
    }
    nlohmann::ordered_json group;
    group["capture_epoch"] = input.capture_epoch;
    group["members"] = std::move(members);
    group["sample_end"] = input.sample_end;
    group["sample_start"] = input.sample_start;
    group["session_id"] = input.session_id;
    // Compact output with the keys in insertion order; bytes that are not valid UTF-8 are
    // replaced, where the default handler would throw.
    return group.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

boost::asio::awaitable<Result<ConsultationGroupAnswer>> PendingConsultationGroup::finish() &&
{
    auto reply = co_await m_answer.receive();
    if (!reply)
        co_return err(ErrorKind::unavailable, "consultation owner stopped before group reply");
    if (!*reply)
        co_return std::unexpected(std::move(reply->error()));
    auto answer = std::move(**reply);
    // Both checks must precede the return, which moves the input and the answer out.
    if (answer.turn_id != m_input.turn_id_for_group())
        co_return err("consultation group turn mismatch");
    if (answer.receipt.thread_id != m_consultation_id)
        co_return err("consultation group history mismatch");
    co_return ConsultationGroupAnswer { std::move(m_input), std::move(answer) };
}

Result<PendingConsultationGroup> PreparedConsultationGroup::authorize() &&
{
    // This wakes the owner waiting in `handle_turn`. Dropping the group without sending wakes it
    // too, but with nothing, and the turn is discarded.
    if (!m_authorization.send(ConsultationAuthorization {}))
        return err(ErrorKind::unavailable, "consultation owner stopped before authorization");
    return std::move(m_pending);
}

Result<ConsultationInputQueue> ConsultationInputQueue::create(std::string session_id, std::uint64_t capture_epoch)
{
    if (ledger::is_blank_label(session_id) || capture_epoch == 0)
        return err(ErrorKind::invalid_argument, "consultation input requires capture identity");
    return ConsultationInputQueue(std::move(session_id), capture_epoch);
}

Result<bool> ConsultationInputQueue::append_boundary(std::uint64_t sample)
{
    // Compared with the last boundary accepted, not the last one still queued, so a boundary
    // already consumed cannot return. A repeat is no error and reports false.
    if (sample < m_last_boundary)
        return err(ErrorKind::invalid_argument, "consultation boundary moved backwards");
    if (sample == m_last_boundary)
        return false;
    // Refused before `m_last_boundary` moves, so the same sample can be appended again once there
    // is room.
    if (m_boundaries.size() >= capacity)
        return err(ErrorKind::too_large, "consultation input queue is full");
    m_boundaries.push_back(sample);
    m_last_boundary = sample;
    return true;
}

Result<void> ConsultationInputQueue::join_front()
{
    if (m_boundaries.size() < 2)
        return err(ErrorKind::unavailable, "no following consultation group yet");
    // The consumed position stays, so the front interval grows: consumed 0 with boundaries 500 and
    // 900 changes from [0, 500) to [0, 900).
    m_boundaries.pop_front();
    return {};
}

Result<std::optional<SealedConsultationInput>> ConsultationInputQueue::ready(ledger::AcousticLedger const& ledger,
    energy::AcousticSpeechEvidence const& evidence) const
{
    if (m_boundaries.empty())
        return std::nullopt;
    return SealedConsultationInput::from_ledger(ledger, m_session_id, m_capture_epoch, m_consumed, m_boundaries.front(), evidence);
}

bool ConsultationInputQueue::skip_measured_silence(ledger::AcousticLedger const& ledger,
    energy::AcousticSpeechEvidence const& evidence)
{
    if (m_boundaries.empty())
        return false;
    auto const start = m_consumed;
    auto const end = m_boundaries.front();
    // Without usable coverage, missing speech could simply mean that nobody has looked yet.
    if (!coverage_for(ledger, m_session_id, m_capture_epoch, start, end, evidence).usable)
        return false;
    // Speech in the evidence blocks the skip whether or not the ledger has covered it, so
    // `uncovered_inside` is not consulted here.
    for (auto const& range : evidence.ranges) {
        if (overlaps(range.sample_start, range.sample_end, start, end))
            return false;
    }
    if (!occurrences_overlapping(ledger, m_session_id, m_capture_epoch, start, end).empty())
        return false;
    m_consumed = end;
    m_boundaries.pop_front();
    return true;
}

Result<PendingConsultationGroup> ConsultationInputQueue::authorize_prepared(PreparedConsultationGroup prepared,
    ledger::AcousticLedger const& ledger, energy::AcousticSpeechEvidence const& evidence) const
{
    auto current = ready(ledger, evidence);
    if (!current)
        return std::unexpected(std::move(current.error()));
    // On a mismatch `prepared` is destroyed with its authorization unsent, so the owner discards
    // the queued turn instead of running it on outdated text.
    if (!*current || **current != prepared.input())
        return err("consultation assessment no longer matches current source");
    return std::move(prepared).authorize();
}

Result<void> ConsultationInputQueue::acknowledge(SealedConsultationInput const& input)
{
    if (input.session_id != m_session_id || input.capture_epoch != m_capture_epoch)
        return err(ErrorKind::invalid_argument, "consultation acknowledgement names a different capture");
    // The input must span exactly the current front interval. One taken as [0, 500) no longer fits
    // after `join_front` has widened it to [0, 900), nor does a second acknowledgement of the same
    // input.
    if (m_boundaries.empty() || input.sample_start != m_consumed || input.sample_end != m_boundaries.front())
        return err(ErrorKind::invalid_argument, "consultation acknowledgement is stale or out of order");
    m_consumed = m_boundaries.front();
    m_boundaries.pop_front();
    return {};
}

} // namespace palavo::agent
