/*
 * Builds the word list for a span from the committed occurrences that lie wholly inside it. Each
 * occurrence needs a serial, and each word in its slots is cited against that serial and the
 * slot's observation. The first refusal ends the walk and discards the words gathered so far.
 */
#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/acoustic_ledger/label_text.h>

#include <unordered_map>

namespace palavo::ledger {

std::expected<OccurrenceComposition, CompositionRefusal> AcousticLedger::compose(OccurrenceIdentity const& span) const
{
    OccurrenceComposition composition;
    composition.span = span;
    // Carries the first refusal out of the nested loops: a break leaves one level, and this value
    // stops the levels above.
    std::expected<void, CompositionRefusal> outcome;
    // Occurrences order by start within a capture: begin at the span's start, stop at its end.
    auto it = m_state.committed.lower_bound(OccurrenceIdentity(span.session, span.capture_epoch, span.sample_start, 0));
    for (; it != m_state.committed.end() && outcome; ++it) {
        auto const& [occurrence, committed] = *it;
        if (!occurrence.same_capture(span) || occurrence.sample_start >= span.sample_end)
            break;
        // An occurrence that crosses the span's end is skipped, not refused or cut.
        if (occurrence.sample_end > span.sample_end)
            continue;
        auto const* serial = serial_of(occurrence);
        if (!serial) {
            outcome = std::unexpected(CompositionRefusal::NotQualified);
            break;
        }
        // Numbering runs on across slots that share an observation: "a b" then "c" gives 0, 1, 2.
        // It restarts for the next occurrence.
        std::unordered_map<ObservationIdentity, std::uint64_t> word_index;
        std::size_t words_before = composition.words.size();
        for (auto const& slot : committed.slots) {
            if (!outcome)
                break;
            auto ranges = slot_source_ranges(slot);
            auto words = label_words(slot.text);
            std::optional<OccurrenceIdentity> pin;
            if (ranges.size() == 1)
                pin = OccurrenceIdentity(occurrence.session, occurrence.capture_epoch, slot.sample_start, slot.sample_end);
            for (auto word : words) {
                auto cited = WordEvidenceReceipt::cite(std::string(word), word_index[slot.observation]++, slot.observation, { *serial }, pin);
                if (!cited) {
                    outcome = std::unexpected(cited.error());
                    break;
                }
                cited->source_ranges = ranges;
                cited->coarse = ranges.size() >= 2 || words.size() > 1;
                cited->confidence = slot.confidence;
                cited->surface_rewritten = slot.surface_rewritten;
                composition.words.push_back(std::move(*cited));
            }
        }
        // An occurrence that adds no words passes only when it has no slots and a word deletion is
        // on record for it.
        if (outcome && composition.words.size() == words_before
            && (!committed.slots.empty() || !m_deps.words->has_word_deletion(*this, occurrence)))
            outcome = std::unexpected(CompositionRefusal::BlankWord);
    }
    if (!outcome)
        return std::unexpected(outcome.error());
    return composition;
}

} // namespace palavo::ledger
