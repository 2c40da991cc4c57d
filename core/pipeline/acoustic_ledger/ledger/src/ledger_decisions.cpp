/*
 * Turns one decision about an observation into a receipt and appends it to the ledger state. The
 * receipt links back to the previous decision of the same occurrence, and the occurrence's history
 * then stores its ordinal. On the way the set of clock-lie occurrences is pruned and perhaps
 * extended. The trail and the counters come last and read the stored receipt.
 */
#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/acoustic_ledger/label_text.h>

#include <algorithm>

#include <fmt/format.h>

namespace palavo::ledger {

namespace {

// At 16000 samples per second, 8000 samples last 0.5 s, so 16 characters (32 per second) run too
// fast and 15 (exactly 30) do not.
constexpr float clock_lie_chars_per_second = 30.0f;

bool is_mutation(MutationReceipt const& verdict)
{
    return std::holds_alternative<MutationReceipt::Preserve>(verdict.value)
        || std::holds_alternative<MutationReceipt::Correct>(verdict.value)
        || std::holds_alternative<MutationReceipt::Insert>(verdict.value);
}

} // namespace

// The speed check reads the committed label, not the label argument, so a mutation has to be
// committed before this call to be judged on its new text.
void AcousticLedger::record_layer_decision(ObservationIdentity const& observation, std::string_view label,
    MutationReceipt verdict, std::optional<OccurrenceIdentity> clock_lie_blocker)
{
    auto const& occurrence = observation.occurrence;
    LayerDecisionReceipt receipt;
    // The ordinal equals the index the receipt will have in layer_decisions, so it must be taken
    // before the push.
    receipt.ordinal = m_state.layer_decisions.size();
    if (auto history = m_state.owner_histories.find(occurrence);
        history != m_state.owner_histories.end() && !history->second.decision_ordinals.empty())
        receipt.predecessor_ordinal = history->second.decision_ordinals.back();
    if (auto const* serial = serial_of(occurrence))
        receipt.serials.push_back(*serial);

    auto const committed = m_state.committed.find(occurrence);
    receipt.clock_lie_blocker = std::move(clock_lie_blocker);
    auto const* refused = std::get_if<MutationReceipt::Refuse>(&verdict.value);
    // A blocker given by the caller wins. The search runs before the pruning below, so it can
    // still name a member that this same call drops.
    if (!receipt.clock_lie_blocker && refused && refused->reason.code == RefuseReasonCode::ClockLie
        && committed != m_state.committed.end()) {
        for (auto const& member : m_state.clock_lie_occurrences) {
            auto const relation = member.relate(occurrence).kind;
            if (relation != OccurrenceRelation::Kind::identical && relation != OccurrenceRelation::Kind::overlap)
                continue;
            // A member blocks only when a committed slot here came from another occurrence of the
            // member's capture.
            bool const foreign_slot = std::ranges::any_of(committed->second.slots, [&](WordSlot const& slot) {
                auto const& source = slot.observation.occurrence;
                return source != member && source.same_capture(member);
            });
            if (foreign_slot) {
                receipt.clock_lie_blocker = member;
                break;
            }
        }
    }

    if (m_state.sample_rate && *m_state.sample_rate > 0) {
        auto const rate = float(*m_state.sample_rate);
        auto const runs_fast = [&](OccurrenceIdentity const& o, std::string_view label) {
            float const seconds = float(o.sample_len()) / rate;
            return seconds > 0.0f && float(count_chars(label)) / seconds > clock_lie_chars_per_second;
        };
        // A member stays only while its committed label still runs too fast: a
        // label replaced by a plausible one no longer blocks its neighbours.
        std::erase_if(m_state.clock_lie_occurrences, [&](OccurrenceIdentity const& member) {
            auto const held = m_state.committed.find(member);
            return held == m_state.committed.end() || !runs_fast(member, held->second.label);
        });
        // A refusal cannot add a member, whatever the committed label's speed.
        if (is_mutation(verdict) && committed != m_state.committed.end() && !occurrence.is_empty()
            && runs_fast(occurrence, committed->second.label)) {
            m_state.clock_lie_occurrences.insert(occurrence);
            receipt.clock_lie = true;
        }
    }

    receipt.receipt_id = fmt::format("{}-{}-{}-{}", layer_label(observation.producer), observation.request,
        observation.generation, receipt.ordinal);
    receipt.observation = observation;
    receipt.candidate_label = std::string(label);
    for (auto token : label_words(label))
        receipt.candidate_tokens.emplace_back(token);
    // The refused pointer looks into verdict, so this move has to follow its last use.
    receipt.verdict = std::move(verdict);
    m_state.layer_decisions.push_back(std::move(receipt));
    auto const& stored = m_state.layer_decisions.back();
    m_state.owner_histories[occurrence].decision_ordinals.push_back(stored.ordinal);

    // The pending admission is cleared even with the trail off, so it cannot attach to a later
    // decision.
    auto input = std::exchange(m_state.pending_admission, std::nullopt);
    if (trail_enabled(occurrence))
        m_deps.trail->decision(*this, stored, std::move(input));

    ++m_state.decisions_recorded;
    // Unanchored keeps count as refusals; any verdict other than these two counts as mutating.
    if (auto const* kept = std::get_if<MutationReceipt::KeepVisibleUnanchored>(&stored.verdict.value))
        ++m_state.refusals_by_reason[std::string(as_str(kept->reason))];
    else if (auto const* refuse = std::get_if<MutationReceipt::Refuse>(&stored.verdict.value))
        ++m_state.refusals_by_reason[std::string(as_str(refuse->reason))];
    else
        ++m_state.mutating_decisions;
}

} // namespace palavo::ledger
