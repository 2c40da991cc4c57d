/*
 * Writes ledger and presentation values as text through overloads of put(), which append to the
 * caller's string without clearing it. A composite writer opens a Record and hands it each listed
 * member; the Record calls put() again, so nested values work down to the string, number and enum
 * writers here. The macros turn member names into keys, so renaming a listed member changes the
 * text. No state is kept between calls.
 */
#include "debug_form.h"

#include <charconv>
#include <cmath>

#include <boost/preprocessor/seq/for_each.hpp>
#include <boost/preprocessor/variadic/to_seq.hpp>
#include <fmt/format.h>

#include <palavo/base/enum_names.h>

// A record under `name`, each field keyed by its member's name, in the order
// listed (the members' declaration order).
#define PALAVO_DEBUG_FIELD_(r, value, member) PALAVO_DEBUG_FIELD_NAMED_(value, member)
// The # operator takes its argument unexpanded. Going through this second macro lets the sequence
// element expand to the plain member name first, so the key is that name and not the text of a
// preprocessor call.
#define PALAVO_DEBUG_FIELD_NAMED_(value, member) .field(#member, value.member)
// Expects a variable called out where it is used. For SlotTarget it becomes a Record, one field()
// call each for observation, sample_start and sample_end, then close(). It is a single expression
// without a semicolon, so it can stand between if and else.
#define PALAVO_DEBUG_RECORD(value, name, ...) \
    Record(out, name) BOOST_PP_SEQ_FOR_EACH(PALAVO_DEBUG_FIELD_, value, BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__)).close()

namespace palavo::presentation::debug_form {

namespace {

// Bytes the string form writes escaped: the quote, the backslash and the control characters.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c == 0x7F; }

// The largest 64-bit value has 20 digits, so 24 bytes hold any input and the error code needs no
// check. to_chars ignores the locale, so no digit grouping can slip in.
void put_unsigned(Out& out, std::uint64_t value)
{
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, static_cast<std::size_t>(end - buffer));
}

} // namespace

// Copies unescaped stretches in one piece. For a"b the quote at index 1 flushes the a, writes the
// escape and sets run to 2; the final append adds the b. Bytes from 0x80 up pass unchanged, which
// keeps UTF-8 text intact.
void put(Out& out, std::string_view value)
{
    out += '"';
    std::size_t run = 0; // start of the bytes not yet written
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto const c = static_cast<unsigned char>(value[i]);
        if (!needs_escape(c))
            continue;
        out.append(value.data() + run, i - run);
        run = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default: out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        }
    }
    out.append(value.data() + run, value.size() - run);
    out += '"';
}

void put(Out& out, std::string const& value) { put(out, std::string_view(value)); }
// Without this overload a string literal would pick the bool writer, since pointer to bool is a
// built-in conversion and beats the one to string_view. The pointer must not be null.
void put(Out& out, char const* value) { put(out, std::string_view(value)); }
void put(Out& out, bool value) { out += value ? "true" : "false"; }
void put(Out& out, std::uint64_t value) { put_unsigned(out, value); }
void put(Out& out, std::uint32_t value) { put_unsigned(out, value); }
void put(Out& out, std::uint16_t value) { put_unsigned(out, value); }
// A negative value passed to put_unsigned would wrap to a huge positive one, so signed numbers are
// converted here. The longest, -2147483648, takes 11 of the 16 characters.
void put(Out& out, std::int32_t value)
{
    char buffer[16];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, static_cast<std::size_t>(end - buffer));
}

namespace {

// Keeps float and double apart, because the shortest text that reads back exactly depends on the
// type: 0.7f gives 0.7, but widened to double first it would give 0.699999988079071.
template<typename F>
void put_float(Out& out, F value)
{
    // NaN and the infinities leave early, since their text has neither a point nor an exponent and
    // would pick up .0 below. The sign of a NaN is dropped.
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    char buffer[64];
    // With no format given, to_chars takes the shorter of fixed and scientific notation. So 3.0
    // comes out as 3 and gains .0 below, while 100000.0 comes out as 1e+05, where the e keeps the
    // suffix off.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string_view text(buffer, ec == std::errc {} ? static_cast<std::size_t>(end - buffer) : 0);
    out += text;
    if (text.find_first_of(".e") == std::string_view::npos)
        out += ".0";
}

} // namespace

void put(Out& out, double value) { put_float(out, value); }
void put(Out& out, float value) { put_float(out, value); }

void put(Out& out, ledger::ObservationProducer value) { out += ledger::producer_name(value); }

// The enumerators' own names, in the order of their values.
void put(Out& out, ledger::DocumentRevisionProvenance value)
{
    static constexpr std::string_view names[] = { "UserEdit", "Retranscribe", "Formatter", "LightPlus", "Navigation" };
    // Ties the number of names to the value of the last enumerator. A new enumerator at the end
    // needs its name added and this line moved on to it. Swapped names still compile, so their
    // order must be kept by hand.
    static_assert(std::size(names) == std::size_t(ledger::DocumentRevisionProvenance::Navigation) + 1);
    out += enum_name(names, value, "");
}

void put(Out& out, ledger::WordConfidenceSource value)
{
    static constexpr std::string_view names[] = { "WhisperTokenLogprob", "AppleSegmentConfidence", "VendorWordProbability" };
    static_assert(std::size(names) == std::size_t(ledger::WordConfidenceSource::VendorWordProbability) + 1);
    out += enum_name(names, value, "");
}

void put(Out& out, ledger::AcousticEvidenceGap value)
{
    static constexpr std::string_view names[] = { "NotObserved", "IdentityMismatch", "InvalidMeasurement", "PartialObservation" };
    static_assert(std::size(names) == std::size_t(ledger::AcousticEvidenceGap::PartialObservation) + 1);
    out += enum_name(names, value, "");
}

void put(Out& out, ledger::SealCoverageStatus const& value)
{
    using K = ledger::SealCoverageStatus::Kind;
    // Only Unavailable shows its gap, as in Unavailable(NotObserved). For the other two kinds the
    // gap is left out and does not affect the text.
    switch (value.kind) {
    case K::Complete: out += "Complete"; return;
    case K::Incomplete: out += "Incomplete"; return;
    case K::Unavailable:
        out += "Unavailable(";
        put(out, value.gap);
        out += ')';
        return;
    }
}

namespace {

// An occurrence and a tail's range are the same four fields under their own names.
template<typename Span>
void put_sample_span(Out& out, std::string_view name, Span const& value)
{
    // Written out by hand because the macro would take the key from the member and print session,
    // where the text says session_id.
    Record(out, name)
        .field("session_id", value.session)
        .field("capture_epoch", value.capture_epoch)
        .field("sample_start", value.sample_start)
        .field("sample_end", value.sample_end)
        .close();
}

} // namespace

void put(Out& out, ledger::OccurrenceIdentity const& value) { put_sample_span(out, "OccurrenceIdentity", value); }

void put(Out& out, ledger::ObservationIdentity const& value)
{
    PALAVO_DEBUG_RECORD(value, "ObservationIdentity", occurrence, producer, request, generation);
}

void put(Out& out, ledger::TailSampleRange const& value) { put_sample_span(out, "TailSampleRange", value); }

void put(Out& out, ledger::TailRequestIdentity const& value)
{
    PALAVO_DEBUG_RECORD(value, "TailRequestIdentity", request_id, range);
}

void put(Out& out, ledger::WordConfidence const& value)
{
    PALAVO_DEBUG_RECORD(value, "WordConfidence", source, milli_value, token_count);
}

void put(Out& out, ledger::SourceWord const& value)
{
    PALAVO_DEBUG_RECORD(value, "SourceWord", lexical_position, sample_start, sample_end, original_text, surface, confidence,
        surface_rewritten, decode);
}

void put(Out& out, ledger::SlotTarget const& value)
{
    PALAVO_DEBUG_RECORD(value, "SlotTarget", observation, sample_start, sample_end);
}

void put(Out& out, ledger::WordHypothesis const& value)
{
    PALAVO_DEBUG_RECORD(value, "WordHypothesis", producer_request, observation, pins, targets, decode, original_text, surface,
        backend, finality, timing, complete, acoustic_boundaries_complete, q);
}

void put(Out& out, ledger::WordTrial const& value)
{
    PALAVO_DEBUG_RECORD(value, "WordTrial", id, owner, targets, source_ranges, q, fresh_decode);
}

void put(Out& out, ledger::WordTrialReceipt const& value) { PALAVO_DEBUG_RECORD(value, "WordTrialReceipt", trial, reason); }

void put(Out& out, ledger::WordFinality const& value)
{
    PALAVO_DEBUG_RECORD(value, "WordFinality", targets, selected, unresolved, trial);
}

void put(Out& out, ledger::SealCoverageReceipt const& value)
{
    PALAVO_DEBUG_RECORD(value, "SealCoverageReceipt", session_id, capture_epoch, sample_rate_hz, speech_samples, covered_samples,
        uncovered_speech_ranges, max_uncovered_samples, incomplete_threshold_samples, status, speech_producer, availability,
        observed_samples);
}

void put(Out& out, ledger::TranscriptComparisonReceipt const& value)
{
    PALAVO_DEBUG_RECORD(value, "TranscriptComparisonReceipt", apple_sha256, apple_char_count, apple_rendered_text,
        final_pass_sha256, final_pass_char_count, final_pass_rendered_text);
}

void put(Out& out, ledger::ConsultationPresentationMember const& value)
{
    PALAVO_DEBUG_RECORD(value, "ConsultationPresentationMember", occurrence, source_label, seal_receipt);
}

void put(Out& out, ledger::ConsultationPresentationReceipt const& value)
{
    PALAVO_DEBUG_RECORD(value, "ConsultationPresentationReceipt", receipt_id, consultation_id, turn_id, source_revision, revision,
        members, rendered_text);
}

void put(Out& out, ledger::ManualDocumentRevisionReceipt const& value)
{
    PALAVO_DEBUG_RECORD(value, "ManualDocumentRevisionReceipt", receipt_id, provenance, session_id, source_revision, revision,
        source_occurrences, source_seal_receipts, rendered_text, capture_epoch, capture_receipt_id);
}

void put(Out& out, ledger::IncrementalShapingReceipt const& value)
{
    PALAVO_DEBUG_RECORD(value, "IncrementalShapingReceipt", receipt_id, provenance, session_id, source_revision, revision,
        occurrence, source_seal_receipt, sentence_break_before, source_label, left_context, left_context_sha256, shaped_text);
}

void put(Out& out, ledger::UncertainSpan const& value)
{
    PALAVO_DEBUG_RECORD(value, "UncertainSpan", occurrence, slot_sample_start, slot_sample_end, utf16_start, utf16_end, producer,
        source, milli_value, surface_rewritten);
}

void put(Out& out, WordConfidenceEvidence const& value)
{
    PALAVO_DEBUG_RECORD(value, "WordConfidenceEvidence", token, token_sample_start, token_sample_end, producer, confidence,
        surface_rewritten);
}

void put(Out& out, TranscriptDocumentEntry const& value)
{
    PALAVO_DEBUG_RECORD(value, "TranscriptDocumentEntry", occurrence, label, observation_receipt, word_evidence_receipts,
        layer_decision_receipts, seal_receipt, manual_edit_receipt, presentation_receipt, word_confidence);
}

void put(Out& out, DirectObservation const& value)
{
    PALAVO_DEBUG_RECORD(value, "DirectObservation", observation, text, final_chunk);
}

void put(Out& out, DirectPublicationCapability const& value)
{
    // digest is one of the fields, so two capabilities that differ in nothing else still give
    // different text.
    PALAVO_DEBUG_RECORD(value, "DirectPublicationCapability", session_id, capture_epoch, revision, observations, rendered_text,
        terminal, document_revision, digest);
}

void put(Out& out, ReducerAction const& value)
{
    // The leading name can be all that separates two actions: ApplyLedgerDecision and
    // ApplyManualEdit both write a single entry field.
    std::visit(
        [&](auto const& a) {
            using A = std::decay_t<decltype(a)>;
            // if constexpr drops the branches that do not match, so each member list is checked
            // only against the action that has those members. The closing else has no type test: a
            // new alternative without its own branch lands there, and compiles only if it has a
            // capability member.
            if constexpr (std::is_same_v<A, action::ApplyLedgerDecision>)
                PALAVO_DEBUG_RECORD(a, "ApplyLedgerDecision", entry);
            else if constexpr (std::is_same_v<A, action::RecordLedgerSeal>)
                PALAVO_DEBUG_RECORD(a, "RecordLedgerSeal", word_finality, occurrence, seal_receipt, terminal);
            else if constexpr (std::is_same_v<A, action::RecordSealCoverage>)
                PALAVO_DEBUG_RECORD(a, "RecordSealCoverage", receipt, comparison);
            else if constexpr (std::is_same_v<A, action::ApplyManualEdit>)
                PALAVO_DEBUG_RECORD(a, "ApplyManualEdit", entry);
            else if constexpr (std::is_same_v<A, action::ApplyUserRevision>)
                PALAVO_DEBUG_RECORD(a, "ApplyUserRevision", receipt);
            else if constexpr (std::is_same_v<A, action::ApplyConsultationPresentation>)
                PALAVO_DEBUG_RECORD(a, "ApplyConsultationPresentation", receipt);
            else if constexpr (std::is_same_v<A, action::ApplyIncrementalShaping>)
                PALAVO_DEBUG_RECORD(a, "ApplyIncrementalShaping", receipt);
            else if constexpr (std::is_same_v<A, action::RecordContextMarker>)
                PALAVO_DEBUG_RECORD(a, "RecordContextMarker", position, label, order);
            else
                PALAVO_DEBUG_RECORD(a, "ApplyDirectTranscript", capability);
        },
        value);
}

} // namespace palavo::presentation::debug_form

#undef PALAVO_DEBUG_RECORD
#undef PALAVO_DEBUG_FIELD_NAMED_
#undef PALAVO_DEBUG_FIELD_
