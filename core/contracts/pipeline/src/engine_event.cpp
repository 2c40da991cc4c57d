/*
 * Turns engine events and their parts into text, and copies ledger totals into a session receipt.
 * Enum values become fixed tokens or names, an event's variant index becomes its kind name, and
 * the describe overloads build one log sentence each from those pieces. The functions keep no
 * state between calls, so a result depends only on the arguments or the object read.
 */
#include <palavo/pipeline_contracts/engine_event.h>
#include <palavo/pipeline_contracts/transcript_delta.h>

#include <fmt/format.h>

#include <palavo/base/code_points.h>

namespace palavo::pipeline {

// The switch has no default branch, which lets a compiler warn when a new outcome is left out. The
// return after it covers a value outside the enumerators.
std::string_view as_str(ApplePhraseOutcome outcome)
{
    switch (outcome) {
    case ApplePhraseOutcome::admitted: return "admitted";
    case ApplePhraseOutcome::pending: return "pending";
    case ApplePhraseOutcome::unmatched: return "unmatched";
    case ApplePhraseOutcome::untimed: return "untimed";
    case ApplePhraseOutcome::replay: return "replay";
    case ApplePhraseOutcome::no_change: return "no_change";
    }
    return "admitted";
}

// Joins the entries in the iteration order of outcomes, with a comma before every entry but the
// first. Admitted with count 2 followed by replay with count 1 gives "admitted=2,replay=1"; no
// entries give an empty string, not the "-" that encode_reason_map writes.
std::string ClosedApplePhrase::describe_outcomes() const
{
    std::string text;
    for (auto const& [outcome, count] : outcomes) {
        if (!text.empty())
            text += ',';
        text += fmt::format("{}={}", as_str(outcome), count);
    }
    return text;
}

std::string_view as_str(DropKind kind)
{
    switch (kind) {
    case DropKind::Hallucination: return "hallucination";
    case DropKind::SemanticGate: return "semantic_gate";
    case DropKind::OverlapEmpty: return "overlap_empty";
    case DropKind::FilteredEmpty: return "filtered_empty";
    }
    return "hallucination";
}

// Gives the CamelCase spelling that the log sentence for a dropped event uses, while as_str gives
// the snake_case token. A new kind needs an entry in both switches.
std::string_view variant_name(DropKind kind)
{
    switch (kind) {
    case DropKind::Hallucination: return "Hallucination";
    case DropKind::SemanticGate: return "SemanticGate";
    case DropKind::OverlapEmpty: return "OverlapEmpty";
    case DropKind::FilteredEmpty: return "FilteredEmpty";
    }
    return "Hallucination";
}

// The ledger is only read, while the session id and the session reasons are taken by value and
// moved into the receipt. Session counters and ledger counters stay in separate fields and are not
// added together.
SessionConservationReceipt SessionConservationReceipt::from_ledger(std::string session_id, std::uint64_t capture_epoch,
    LedgerConservation const& ledger, std::array<std::uint64_t, 3> session_counters, ReasonMap session_reasons)
{
    SessionConservationReceipt receipt;
    receipt.session_id = std::move(session_id);
    receipt.capture_epoch = capture_epoch;
    receipt.session_counters = session_counters;
    receipt.revision = ledger.revision;
    receipt.decisions_recorded = ledger.decisions_recorded;
    receipt.committed_occurrences = ledger.committed_occurrences;
    receipt.mutating_decisions = ledger.mutating_decisions;
    receipt.kept_visible = ledger.kept_visible_unanchored;
    // Copied entry by entry; should a reason come twice, the later count replaces the earlier one
    // and the two are not summed.
    for (auto const& [reason, count] : ledger.refusals_by_reason)
        receipt.refusals.insert_or_assign(reason, count);
    receipt.session_reasons = std::move(session_reasons);
    receipt.terminal_sealed_at_sample = ledger.terminal_sealed_at_sample;
    receipt.complete = true;
    return receipt;
}

std::string_view EngineEvent::kind_name() const
{
    // Indexed by the variant's index, so the order must equal the order of the alternatives in
    // EngineEventVariant. The assertion below compares only the sizes: swapping two names still
    // compiles but labels events wrongly.
    static constexpr std::string_view names[] = {
        "IntegrityReport",
        "DirectTranscript",
        "DirectTranscriptEnd",
        "LedgerMutation",
        "LedgerSeal",
        "SealCoverage",
        "OccurrenceLabel",
        "ContextMarker",
        "SpeechStarted",
        "SpeechEnded",
        "Sideband",
        "NoSpeech",
        "Preview",
        "UnadmittedWords",
        "PhraseDisposition",
        "Correction",
        "UtteranceFinal",
        "ReplaceRange",
        "Annotation",
        "SessionFinalised",
        "Dropped",
        "SessionStats",
        "Warning",
    };
    static_assert(std::size(names) == std::variant_size_v<EngineEventVariant>);
    return names[value.index()];
}

// The twelve placeholders are filled by position, so a counter that is added or moved must change
// in the format text and in the argument list alike.
std::string describe(events::SessionStats const& s)
{
    return fmt::format("Session stats: utterances={}, hallucinations={}, filtered_empty={}, corrections={}, "
                       "dropped_chunks={}, partial_runs={} (utterance={}, speech={}, watchdog={}, stale={}, "
                       "coalesced={}, dropped={})",
        s.utterances, s.hallucinations, s.filtered_empty, s.corrections, s.dropped_chunks, s.partial_runs, s.utterance,
        s.speech, s.watchdog, s.stale, s.coalesced, s.dropped);
}

std::string describe(events::Dropped const& dropped)
{
    // The text is limited to a prefix of 50, so a long dropped passage does not fill the log line;
    // the reason is written in full.
    return fmt::format("Engine dropped: {} — {} (text: '{}')", variant_name(dropped.kind), dropped.reason,
        code_point_prefix(dropped.text, 50));
}

std::string describe(events::Warning const& warning)
{
    return fmt::format("Engine warning [{}]: {}", warning.code, warning.message);
}

// The phase changes only the wording. Every phase other than stopping gets the plain sentence.
std::string describe(events::NoSpeech const& no_speech, TakePhase phase)
{
    if (phase == TakePhase::stopping)
        return fmt::format("Engine reported no speech during stop: {}", no_speech.reason);
    return fmt::format("Engine reported no speech: {}", no_speech.reason);
}

} // namespace palavo::pipeline
