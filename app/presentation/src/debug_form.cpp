#include "debug_form.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace palavo::presentation::debug_form {

namespace {

// Bytes the string form writes escaped: the quote, the backslash and the control characters.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c == 0x7F; }

void put_unsigned(Out& out, std::uint64_t value)
{
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, static_cast<std::size_t>(end - buffer));
}

} // namespace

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
void put(Out& out, char const* value) { put(out, std::string_view(value)); }
void put(Out& out, bool value) { out += value ? "true" : "false"; }
void put(Out& out, std::uint64_t value) { put_unsigned(out, value); }
void put(Out& out, std::uint32_t value) { put_unsigned(out, value); }
void put(Out& out, std::uint16_t value) { put_unsigned(out, value); }
void put(Out& out, std::int32_t value)
{
    char buffer[16];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, static_cast<std::size_t>(end - buffer));
}

namespace {

template<typename F>
void put_float(Out& out, F value)
{
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    char buffer[64];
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

void put(Out& out, ledger::DocumentRevisionProvenance value)
{
    using P = ledger::DocumentRevisionProvenance;
    switch (value) {
    case P::UserEdit: out += "UserEdit"; return;
    case P::Retranscribe: out += "Retranscribe"; return;
    case P::Formatter: out += "Formatter"; return;
    case P::LightPlus: out += "LightPlus"; return;
    case P::Navigation: out += "Navigation"; return;
    }
}

void put(Out& out, ledger::WordConfidenceSource value)
{
    using S = ledger::WordConfidenceSource;
    switch (value) {
    case S::WhisperTokenLogprob: out += "WhisperTokenLogprob"; return;
    case S::AppleSegmentConfidence: out += "AppleSegmentConfidence"; return;
    case S::VendorWordProbability: out += "VendorWordProbability"; return;
    }
}

void put(Out& out, ledger::AcousticEvidenceGap value)
{
    using G = ledger::AcousticEvidenceGap;
    switch (value) {
    case G::NotObserved: out += "NotObserved"; return;
    case G::IdentityMismatch: out += "IdentityMismatch"; return;
    case G::InvalidMeasurement: out += "InvalidMeasurement"; return;
    case G::PartialObservation: out += "PartialObservation"; return;
    }
}

void put(Out& out, ledger::SealCoverageStatus const& value)
{
    using K = ledger::SealCoverageStatus::Kind;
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
    Record(out, "ObservationIdentity")
        .field("occurrence", value.occurrence)
        .field("producer", value.producer)
        .field("request", value.request)
        .field("generation", value.generation)
        .close();
}

void put(Out& out, ledger::TailSampleRange const& value) { put_sample_span(out, "TailSampleRange", value); }

void put(Out& out, ledger::TailRequestIdentity const& value)
{
    Record(out, "TailRequestIdentity").field("request_id", value.request_id).field("range", value.range).close();
}

void put(Out& out, ledger::WordConfidence const& value)
{
    Record(out, "WordConfidence")
        .field("source", value.source)
        .field("milli_value", value.milli_value)
        .field("token_count", value.token_count)
        .close();
}

void put(Out& out, ledger::SourceWord const& value)
{
    Record(out, "SourceWord")
        .field("lexical_position", value.lexical_position)
        .field("sample_start", value.sample_start)
        .field("sample_end", value.sample_end)
        .field("original_text", value.original_text)
        .field("surface", value.surface)
        .field("confidence", value.confidence)
        .field("surface_rewritten", value.surface_rewritten)
        .field("decode", value.decode)
        .close();
}

void put(Out& out, ledger::SlotTarget const& value)
{
    Record(out, "SlotTarget")
        .field("observation", value.observation)
        .field("sample_start", value.sample_start)
        .field("sample_end", value.sample_end)
        .close();
}

void put(Out& out, ledger::WordHypothesis const& value)
{
    Record(out, "WordHypothesis")
        .field("producer_request", value.producer_request)
        .field("observation", value.observation)
        .field("pins", value.pins)
        .field("targets", value.targets)
        .field("decode", value.decode)
        .field("original_text", value.original_text)
        .field("surface", value.surface)
        .field("backend", value.backend)
        .field("finality", value.finality)
        .field("timing", value.timing)
        .field("complete", value.complete)
        .field("acoustic_boundaries_complete", value.acoustic_boundaries_complete)
        .field("q", value.q)
        .close();
}

void put(Out& out, ledger::WordTrial const& value)
{
    Record(out, "WordTrial")
        .field("id", value.id)
        .field("owner", value.owner)
        .field("targets", value.targets)
        .field("source_ranges", value.source_ranges)
        .field("q", value.q)
        .field("fresh_decode", value.fresh_decode)
        .close();
}

void put(Out& out, ledger::WordTrialReceipt const& value)
{
    Record(out, "WordTrialReceipt").field("trial", value.trial).field("reason", value.reason).close();
}

void put(Out& out, ledger::WordFinality const& value)
{
    Record(out, "WordFinality")
        .field("targets", value.targets)
        .field("selected", value.selected)
        .field("unresolved", value.unresolved)
        .field("trial", value.trial)
        .close();
}

void put(Out& out, ledger::SealCoverageReceipt const& value)
{
    Record(out, "SealCoverageReceipt")
        .field("session_id", value.session_id)
        .field("capture_epoch", value.capture_epoch)
        .field("sample_rate_hz", value.sample_rate_hz)
        .field("speech_samples", value.speech_samples)
        .field("covered_samples", value.covered_samples)
        .field("uncovered_speech_ranges", value.uncovered_speech_ranges)
        .field("max_uncovered_samples", value.max_uncovered_samples)
        .field("incomplete_threshold_samples", value.incomplete_threshold_samples)
        .field("status", value.status)
        .field("speech_producer", value.speech_producer)
        .field("availability", value.availability)
        .field("observed_samples", value.observed_samples)
        .close();
}

void put(Out& out, ledger::TranscriptComparisonReceipt const& value)
{
    Record(out, "TranscriptComparisonReceipt")
        .field("apple_sha256", value.apple_sha256)
        .field("apple_char_count", value.apple_char_count)
        .field("apple_rendered_text", value.apple_rendered_text)
        .field("final_pass_sha256", value.final_pass_sha256)
        .field("final_pass_char_count", value.final_pass_char_count)
        .field("final_pass_rendered_text", value.final_pass_rendered_text)
        .close();
}

void put(Out& out, ledger::ConsultationPresentationMember const& value)
{
    Record(out, "ConsultationPresentationMember")
        .field("occurrence", value.occurrence)
        .field("source_label", value.source_label)
        .field("seal_receipt", value.seal_receipt)
        .close();
}

void put(Out& out, ledger::ConsultationPresentationReceipt const& value)
{
    Record(out, "ConsultationPresentationReceipt")
        .field("receipt_id", value.receipt_id)
        .field("consultation_id", value.consultation_id)
        .field("turn_id", value.turn_id)
        .field("source_revision", value.source_revision)
        .field("revision", value.revision)
        .field("members", value.members)
        .field("rendered_text", value.rendered_text)
        .close();
}

void put(Out& out, ledger::ManualDocumentRevisionReceipt const& value)
{
    Record(out, "ManualDocumentRevisionReceipt")
        .field("receipt_id", value.receipt_id)
        .field("provenance", value.provenance)
        .field("session_id", value.session_id)
        .field("source_revision", value.source_revision)
        .field("revision", value.revision)
        .field("source_occurrences", value.source_occurrences)
        .field("source_seal_receipts", value.source_seal_receipts)
        .field("rendered_text", value.rendered_text)
        .field("capture_epoch", value.capture_epoch)
        .field("capture_receipt_id", value.capture_receipt_id)
        .close();
}

void put(Out& out, ledger::IncrementalShapingReceipt const& value)
{
    Record(out, "IncrementalShapingReceipt")
        .field("receipt_id", value.receipt_id)
        .field("provenance", value.provenance)
        .field("session_id", value.session_id)
        .field("source_revision", value.source_revision)
        .field("revision", value.revision)
        .field("occurrence", value.occurrence)
        .field("source_seal_receipt", value.source_seal_receipt)
        .field("sentence_break_before", value.sentence_break_before)
        .field("source_label", value.source_label)
        .field("left_context", value.left_context)
        .field("left_context_sha256", value.left_context_sha256)
        .field("shaped_text", value.shaped_text)
        .close();
}

void put(Out& out, ledger::UncertainSpan const& value)
{
    Record(out, "UncertainSpan")
        .field("occurrence", value.occurrence)
        .field("slot_sample_start", value.slot_sample_start)
        .field("slot_sample_end", value.slot_sample_end)
        .field("utf16_start", value.utf16_start)
        .field("utf16_end", value.utf16_end)
        .field("producer", value.producer)
        .field("source", value.source)
        .field("milli_value", value.milli_value)
        .field("surface_rewritten", value.surface_rewritten)
        .close();
}

void put(Out& out, WordConfidenceEvidence const& value)
{
    Record(out, "WordConfidenceEvidence")
        .field("token", value.token)
        .field("token_sample_start", value.token_sample_start)
        .field("token_sample_end", value.token_sample_end)
        .field("producer", value.producer)
        .field("confidence", value.confidence)
        .field("surface_rewritten", value.surface_rewritten)
        .close();
}

void put(Out& out, TranscriptDocumentEntry const& value)
{
    Record(out, "TranscriptDocumentEntry")
        .field("occurrence", value.occurrence)
        .field("label", value.label)
        .field("observation_receipt", value.observation_receipt)
        .field("word_evidence_receipts", value.word_evidence_receipts)
        .field("layer_decision_receipts", value.layer_decision_receipts)
        .field("seal_receipt", value.seal_receipt)
        .field("manual_edit_receipt", value.manual_edit_receipt)
        .field("presentation_receipt", value.presentation_receipt)
        .field("word_confidence", value.word_confidence)
        .close();
}

void put(Out& out, DirectObservation const& value)
{
    Record(out, "DirectObservation")
        .field("observation", value.observation)
        .field("text", value.text)
        .field("final_chunk", value.final_chunk)
        .close();
}

void put(Out& out, DirectPublicationCapability const& value)
{
    Record(out, "DirectPublicationCapability")
        .field("session_id", value.session_id)
        .field("capture_epoch", value.capture_epoch)
        .field("revision", value.revision)
        .field("observations", value.observations)
        .field("rendered_text", value.rendered_text)
        .field("terminal", value.terminal)
        .field("document_revision", value.document_revision)
        .field("digest", value.digest)
        .close();
}

void put(Out& out, ReducerAction const& value)
{
    std::visit(
        [&](auto const& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, action::ApplyLedgerDecision>)
                Record(out, "ApplyLedgerDecision").field("entry", a.entry).close();
            else if constexpr (std::is_same_v<A, action::RecordLedgerSeal>)
                Record(out, "RecordLedgerSeal")
                    .field("word_finality", a.word_finality)
                    .field("occurrence", a.occurrence)
                    .field("seal_receipt", a.seal_receipt)
                    .field("terminal", a.terminal)
                    .close();
            else if constexpr (std::is_same_v<A, action::RecordSealCoverage>)
                Record(out, "RecordSealCoverage").field("receipt", a.receipt).field("comparison", a.comparison).close();
            else if constexpr (std::is_same_v<A, action::ApplyManualEdit>)
                Record(out, "ApplyManualEdit").field("entry", a.entry).close();
            else if constexpr (std::is_same_v<A, action::ApplyUserRevision>)
                Record(out, "ApplyUserRevision").field("receipt", a.receipt).close();
            else if constexpr (std::is_same_v<A, action::ApplyConsultationPresentation>)
                Record(out, "ApplyConsultationPresentation").field("receipt", a.receipt).close();
            else if constexpr (std::is_same_v<A, action::ApplyIncrementalShaping>)
                Record(out, "ApplyIncrementalShaping").field("receipt", a.receipt).close();
            else if constexpr (std::is_same_v<A, action::RecordContextMarker>)
                Record(out, "RecordContextMarker")
                    .field("position", a.position)
                    .field("label", a.label)
                    .field("order", a.order)
                    .close();
            else
                Record(out, "ApplyDirectTranscript").field("capability", a.capability).close();
        },
        value);
}

} // namespace palavo::presentation::debug_form
