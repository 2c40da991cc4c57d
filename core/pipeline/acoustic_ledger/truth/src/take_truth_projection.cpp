/*
 * Projects the part of an acoustic ledger that belongs to one capture into a TakeTruth card of
 * plain facts. observe_ledger filters the ledger state by session and epoch, passes matching
 * receipts to the small converters above it, and gathers the results in one LedgerSummary. The
 * order of its passes matters: committed occurrences come first because the seal and word passes
 * walk them, and the words must be complete before they are counted against the speech islands.
 * unavailable_evidence reads no ledger and builds a card holding identity, time and an evidence
 * marker. Both start from the same empty card and stamp it with the current UTC time.
 */
#include <palavo/take_truth/take_truth.h>

#include <chrono>
#include <limits>

#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/base/time.h>

namespace palavo::take_truth {

namespace {

using ledger::AcousticLedger;
using ledger::SealCoverageReceipt;
using ledger::SealCoverageStatus;

// The filter key of the projection. Session and epoch must both match, so evidence from epoch 2 of
// a session stays out of the card for epoch 1. The session is a view, so a Capture must not
// outlive the string it was built from.
struct Capture {
    std::string_view session;
    std::uint64_t epoch;

    bool holds(OccurrenceIdentity const& occurrence) const
    {
        return occurrence.session == session && occurrence.capture_epoch == epoch;
    }
    bool holds(std::string_view other_session, std::uint64_t other_epoch) const
    {
        return other_session == session && other_epoch == epoch;
    }
};

LedgerSerialFact serial_fact(ledger::AcousticSerial const& serial)
{
    return { serial.version, serial.digest, LedgerOccurrenceSpan(serial.occurrence) };
}

std::vector<LedgerSerialFact> serial_facts(std::vector<ledger::AcousticSerial> const& serials)
{
    std::vector<LedgerSerialFact> facts;
    facts.reserve(serials.size());
    for (auto const& serial : serials)
        facts.push_back(serial_fact(serial));
    return facts;
}

// Turns the verdict, producer and layer into strings, so the card holds no ledger enums. The
// refusal text is set only for a Refuse verdict, and observe_ledger relies on that to tell
// refusals from other decisions.
LedgerDecisionFact decision_fact(ledger::LayerDecisionReceipt const& receipt)
{
    LedgerDecisionFact fact;
    fact.ordinal = receipt.ordinal;
    fact.receipt_id = receipt.receipt_id;
    fact.layer = std::string(receipt.layer());
    fact.producer = std::string(ledger::as_str(receipt.observation.producer));
    fact.decision = std::string(receipt.verdict.as_str());
    fact.occurrence = LedgerOccurrenceSpan(receipt.observation.occurrence);
    fact.request = receipt.observation.request;
    fact.generation = receipt.observation.generation;
    fact.serials = serial_facts(receipt.serials);
    if (auto const* refuse = std::get_if<ledger::MutationReceipt::Refuse>(&receipt.verdict.value)) {
        fact.refusal = std::string(ledger::as_str(refuse->reason));
        // Silence and distance are read for this reason code alone; under other codes the two fact
        // fields keep their defaults.
        if (refuse->reason.code == ledger::RefuseReasonCode::NoSpeechNearSpan) {
            fact.refusal_silence = std::string(ledger::as_str(refuse->reason.silence));
            fact.refusal_distance_ms = refuse->reason.distance_ms;
        }
    }
    if (receipt.predecessor_ordinal)
        fact.predecessor_ordinal = *receipt.predecessor_ordinal;
    fact.clock_lie = receipt.clock_lie;
    return fact;
}

// Share of the observed samples that were speech, from 0 to 100: 8000 of 32000 gives 25. An
// unavailable status, an unknown total or a total of zero gives no value, which avoids a division
// by zero and keeps "not measured" apart from 0 percent. The sum runs in double and narrows once
// at the end, because float cannot hold large sample counts exactly.
std::optional<float> speech_percentage(SealCoverageReceipt const& receipt)
{
    if (receipt.status.kind == SealCoverageStatus::Kind::Unavailable || !receipt.observed_samples || *receipt.observed_samples == 0)
        return std::nullopt;
    return float(double(receipt.speech_samples) * 100.0 / double(*receipt.observed_samples));
}

// The ledger is needed for the diagnostics alone, which it derives from the receipt; the other
// fields come straight from the receipt.
LedgerCoverageFact coverage_fact(AcousticLedger const& ledger, SealCoverageReceipt const& receipt)
{
    LedgerCoverageFact fact;
    fact.diagnostics = ledger.coverage_diagnostics(receipt);
    fact.session_id = receipt.session_id;
    fact.capture_epoch = receipt.capture_epoch;
    fact.sample_rate_hz = receipt.sample_rate_hz;
    fact.speech_samples = receipt.speech_samples;
    fact.covered_samples = receipt.covered_samples;
    fact.observed_samples = receipt.observed_samples;
    fact.status = std::string(ledger::as_str(receipt.status.kind));
    // The gap is read only under the Unavailable status, so other statuses carry no reason.
    if (receipt.status.kind == SealCoverageStatus::Kind::Unavailable)
        fact.unavailable_reason = std::string(ledger::as_str(receipt.status.gap));
    fact.speech_producer = receipt.speech_producer;
    fact.availability = receipt.availability;
    fact.max_uncovered_samples = receipt.max_uncovered_samples;
    fact.incomplete_threshold_samples = receipt.incomplete_threshold_samples;
    for (auto const& range : receipt.uncovered_speech_ranges)
        fact.uncovered_speech.push_back(LedgerOccurrenceSpan(range));
    return fact;
}

// Clamps where a plain cast would wrap: 4294967296 becomes 4294967295, not 0.
std::uint32_t saturate_u32(std::uint64_t value)
{
    return value > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max() : std::uint32_t(value);
}

// Joins the islands with the words that fall in them. The counts are matched to the islands by
// index, so both lists have to keep the same order. The word ranges are pairs of start and end
// sample.
LedgerIslandsFact islands_fact(energy::SpeechIslandEvidence const& evidence,
    std::vector<std::pair<std::uint64_t, std::uint64_t>> const& word_ranges)
{
    auto counts = energy::words_per_island(evidence.islands, word_ranges);
    LedgerIslandsFact fact;
    fact.session_id = evidence.capture_id;
    fact.capture_epoch = evidence.capture_epoch;
    fact.sample_rate_hz = evidence.sample_rate_hz;
    fact.observed_samples = evidence.observed_samples;
    fact.gap_ms = evidence.gap_ms;
    fact.onset_threshold_dbfs = evidence.onset_threshold_dbfs;
    fact.sound_floor_dbfs = evidence.sound_floor_dbfs;
    fact.words_outside = saturate_u32(counts.words_outside);
    for (std::size_t i = 0; i < evidence.islands.size(); ++i) {
        LedgerIslandFact entry { evidence.islands[i] };
        // Keeps the index inside the counts. An island without a count entry is still listed, with
        // its word fields as initialised.
        if (i < counts.islands.size()) {
            entry.words = saturate_u32(counts.islands[i].words);
            entry.first_word_start = counts.islands[i].first_word_start;
            entry.last_word_end = counts.islands[i].last_word_end;
        }
        fact.islands.push_back(std::move(entry));
    }
    return fact;
}

TakeTruth empty_card()
{
    TakeTruth card;
    card.schema_version = 2;
    return card;
}

} // namespace

// The scope must be "terminal" or "occurrence", the two spellings the card parser accepts; with
// another one the written card could not be read back.
LedgerSealFact seal_fact(ledger::LedgerSealReceipt const& receipt)
{
    LedgerSealFact fact;
    fact.scope = receipt.terminal ? "terminal" : "occurrence";
    fact.receipt_id = receipt.seal_id;
    fact.occurrence = LedgerOccurrenceSpan(receipt.occurrence);
    for (auto const& occurrence : receipt.occurrences)
        fact.sealed_occurrences.push_back(LedgerOccurrenceSpan(occurrence));
    fact.serials = serial_facts(receipt.serials);
    fact.vad_close_sample = receipt.closed_at_sample;
    fact.layer_trail_ordinals.assign(receipt.layer_ordinals.begin(), receipt.layer_ordinals.end());
    return fact;
}

std::string rfc3339_utc(std::int64_t unix_ns) { return format_rfc3339_shortest(unix_ns, "+00:00"); }

// The tick of system_clock differs between platforms, hence the explicit conversion to
// nanoseconds.
std::string generated_now()
{
    auto const now = std::chrono::system_clock::now().time_since_epoch();
    return rfc3339_utc(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

// Reads the ledger without changing it and reports no error: a capture with no evidence gives a
// card with zero occurrences and empty lists.
TakeTruth TakeTruth::observe_ledger(AcousticLedger const& ledger, std::string_view session_id, std::uint64_t capture_epoch)
{
    Capture const capture { session_id, capture_epoch };
    auto const& state = ledger.state();
    LedgerSummary summary;

    // Committed occurrences of the capture, ascending.
    std::vector<OccurrenceIdentity> occurrences;
    for (auto const& [occurrence, committed] : state.committed) {
        if (capture.holds(occurrence))
            occurrences.push_back(occurrence);
    }
    summary.occurrences = occurrences.size();

    for (auto const& receipt : state.layer_decisions) {
        if (!capture.holds(receipt.observation.occurrence))
            continue;
        summary.decisions.push_back(decision_fact(receipt));
        // Reasons are listed in decision order. A refused finality adds its own reason further
        // down, so the same text can appear twice.
        if (summary.decisions.back().refusal)
            summary.refusals.push_back(*summary.decisions.back().refusal);
    }

    // Walking the committed occurrences, not the seal map, keeps the seals in ascending order and
    // leaves out those whose key was not committed. The receipt carries an occurrence of its own,
    // so that is checked against the capture too.
    for (auto const& occurrence : occurrences) {
        auto seal = state.seals.find(occurrence);
        if (seal != state.seals.end() && capture.holds(seal->second.occurrence))
            summary.seals.push_back(seal_fact(seal->second));
    }

    // A slot becomes a word pin only if it has text and both its ends equal a pinned range: a slot
    // of 8000 to 16000 matches that range but not 8000 to 15999. The break yields one pin per slot
    // even if a range is repeated.
    std::vector<WordPin> words;
    for (auto const& occurrence : occurrences) {
        auto const pinned = ledger.word_evidence().committed_word_pin_ranges(ledger, occurrence);
        for (auto const& slot : ledger.slots_of(occurrence)) {
            if (slot.text.empty())
                continue;
            for (auto const& range : pinned) {
                if (range.first == slot.sample_start && range.second == slot.sample_end) {
                    words.push_back({ slot.text, slot.sample_start, slot.sample_end, std::string(ledger::as_str(slot.producer)) });
                    break;
                }
            }
        }
    }

    // Finality is sealed, silent or refused, tried in that order. With none of these, or with one
    // that belongs to another capture, the terminal fact stays unset.
    auto const finality = ledger.terminal_finality(session_id, capture_epoch);
    std::optional<SealCoverageReceipt> finality_coverage;
    if (auto const* sealed = finality.sealed()) {
        if (capture.holds(sealed->receipt.occurrence)) {
            summary.terminal = LedgerTerminalFact { "sealed", std::nullopt, sealed->receipt.seal_id,
                std::string(sealed->receipt.terminal ? "terminal" : "occurrence") };
            summary.sealed = true;
            // The occurrence pass may have added this seal already, so it is looked up by receipt
            // id to avoid listing it twice.
            bool const listed = std::any_of(summary.seals.begin(), summary.seals.end(),
                [&](LedgerSealFact const& fact) { return fact.receipt_id == sealed->receipt.seal_id; });
            if (!listed)
                summary.seals.push_back(seal_fact(sealed->receipt));
        }
    } else if (auto const* silence = finality.no_speech()) {
        if (capture.holds(silence->coverage.session_id, silence->coverage.capture_epoch))
            summary.terminal = LedgerTerminalFact { "observed_silence", std::nullopt, std::nullopt, std::nullopt };
        // Stored without regard to the capture; the choice of coverage below makes that check.
        finality_coverage = silence->coverage;
    } else if (auto const* refused = finality.refused()) {
        if (capture.holds(refused->session_id, refused->capture_epoch)) {
            auto reason = std::string(ledger::as_str(refused->reason));
            summary.refusals.push_back(reason);
            summary.terminal = LedgerTerminalFact { "refused", reason, std::nullopt, std::nullopt };
        }
        finality_coverage = refused->coverage;
    }

    // The latest seal coverage wins, and the one carried by the finality is the fallback. Both the
    // coverage fact and the speech percentage come from the one chosen receipt, so the two cannot
    // disagree. The pointer refers to the ledger state or to the local above, and both outlive its
    // use.
    std::optional<float> vad_speech_pct;
    SealCoverageReceipt const* chosen = nullptr;
    if (auto const& latest = state.latest_seal_coverage; latest && capture.holds(latest->session_id, latest->capture_epoch))
        chosen = &*latest;
    else if (finality_coverage && capture.holds(finality_coverage->session_id, finality_coverage->capture_epoch))
        chosen = &*finality_coverage;
    if (chosen) {
        summary.coverage = coverage_fact(ledger, *chosen);
        vad_speech_pct = speech_percentage(*chosen);
    }

    if (auto const& islands = state.speech_islands; islands && capture.holds(islands->capture_id, islands->capture_epoch)) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
        ranges.reserve(words.size());
        for (auto const& word : words)
            ranges.emplace_back(word.sample_start, word.sample_end);
        summary.islands = islands_fact(*islands, ranges);
    }

    for (auto const& receipt : state.incremental_shapings) {
        if (receipt.session_id != session_id || !capture.holds(receipt.occurrence))
            continue;
        // The receipt's session and its occurrence's are both the capture's here.
        summary.shapings.push_back({ receipt.receipt_id, receipt.provenance, LedgerOccurrenceSpan(receipt.occurrence),
            receipt.source_revision, receipt.revision, receipt.source_seal_receipt, receipt.sentence_break_before,
            receipt.left_context_sha256 });
    }

    // A revision can draw on several occurrences, so it is matched by its own session and epoch.
    // Source occurrences of other captures are then dropped one by one while the revision stays.
    // The seal receipts are copied unfiltered, so the two lists need not line up.
    for (auto const& receipt : state.manual_revisions) {
        if (receipt.session_id != session_id || receipt.capture_epoch != capture_epoch)
            continue;
        LedgerManualRevisionFact fact;
        fact.receipt_id = receipt.receipt_id;
        fact.session_id = receipt.session_id;
        fact.capture_epoch = receipt.capture_epoch;
        fact.provenance = receipt.provenance;
        fact.source_revision = receipt.source_revision;
        fact.revision = receipt.revision;
        fact.source_seal_receipts = receipt.source_seal_receipts;
        for (auto const& occurrence : receipt.source_occurrences) {
            if (capture.holds(occurrence))
                fact.source_occurrences.push_back(LedgerOccurrenceSpan(occurrence));
        }
        fact.capture_receipt_id = receipt.capture_receipt_id;
        summary.manual_revisions.push_back(std::move(fact));
    }

    for (auto const& receipt : state.manual_edits) {
        if (!capture.holds(receipt.occurrence))
            continue;
        summary.manual_edits.push_back({ receipt.receipt_id, LedgerOccurrenceSpan(receipt.occurrence), receipt.supersedes_seal,
            std::string(ledger::as_str(receipt.observation.producer)) });
    }

    auto card = empty_card();
    card.vad_speech_pct = vad_speech_pct;
    // The move empties the local list, so it has to come after the island ranges are built from
    // it.
    card.words = std::move(words);
    card.ledger = std::move(summary);
    card.generated_at = generated_now();
    card.session_id = std::string(session_id);
    card.capture_epoch = capture_epoch;
    return card;
}

// Either identity may be absent. A card without a session id counts as unbound in
// check_existing_card, so a later card of another capture may replace it.
TakeTruth TakeTruth::unavailable_evidence(std::optional<std::string> session_id, std::optional<std::uint64_t> capture_epoch)
{
    auto card = empty_card();
    card.generated_at = generated_now();
    card.session_id = std::move(session_id);
    card.capture_epoch = capture_epoch;
    card.ledger_evidence = "unavailable";
    return card;
}

} // namespace palavo::take_truth
