/*
 * Turns acoustic evidence into serials identified by a SHA-256 digest, and builds word receipts
 * that cite those serials. Evidence is first written as a fixed text, which is hashed and stored
 * beside the copied measurements; a word is then accepted only with at least one serial and, if
 * pinned, a range that one of them contains. The rest answers questions about frontiers, coverage
 * and mutations, and maps enum values to text. The functions share only constant name tables.
 */
#include <palavo/acoustic_ledger/document_receipts.h>
#include <palavo/acoustic_ledger/label_text.h>
#include <palavo/acoustic_ledger/receipts.h>
#include <palavo/acoustic_ledger/words.h>

#include <algorithm>
#include <array>
#include <bit>

#include <fmt/format.h>

#include <palavo/base/crypto.h>
#include <palavo/base/enum_names.h>

namespace palavo::ledger {

namespace {

// Entries carry no key, so position alone ties a token to its enumerator: insert or reorder here
// only together with the enum.
constexpr std::string_view refuse_reason_tokens[] = {
    "sealed_replay",
    "slot_admission_rejected",
    "authority_conflict",
    "batch_duplicate",
    "empty_label",
    "replayed_range_identity",
    "intersecting_pin_not_exclusive",
    "replaced_by_whisper",
    "replaced_by_cloud_live",
    "clock_lie",
    "unrecovered_speech",
    "no_voiced_hop_in_pin",
    "span_without_own_speech",
    "span_exceeds_syllable_ceiling",
    "identical_repeat_without_own_voiced_segment",
    "confirmed_no_speech",
    "no_speech_near_span",
};

constexpr std::string_view no_authority_tokens[] = {
    "zero_width",
    "no_range",
    "overlap_without_word_pins",
    "exclusive_tail_awaiting_whole_span",
    "late_whisper_word_sealed_owner",
    "late_cloud_live_word_sealed_owner",
    "late_apple_word_sealed_owner",
    "late_apple_word_not_current",
    "no_measured_speech",
};

constexpr std::string_view qualification_refusal_names[] = {
    "EmptyRange", "BelowEnergyFloor", "SpeechNotOpen", "CalibrationMismatch",
};

constexpr std::string_view seal_refusal_names[] = {
    "NotQualified", "SpeechStillOpen", "WordsUnsettled", "NoFrontier", "NoCommittedText",
    "TextRecoveryPending", "DecisionsIncomplete", "SealMissing", "CoverageIncomplete",
};

constexpr std::string_view finality_reason_tokens[] = {
    "coverage_refused", "text_recovery_pending", "terminal_receipt_missing",
};
// Second spelling of the same enum as the table above, used by debug_name; both need the same
// order and length.
constexpr std::string_view finality_reason_names[] = {
    "CoverageRefused", "TextRecoveryPending", "TerminalReceiptMissing",
};

// Absence gets a word of its own, so a missing sample hashes differently from sample 0 and the
// lines after it keep their place.
std::string optional_line(std::optional<std::uint64_t> value)
{
    return value ? std::to_string(*value) : std::string("none");
}

// The exact bit pattern avoids decimal rounding in the hashed text: 1.0 becomes
// 4607182418800017408, and 0.0 and -0.0 stay distinct.
std::uint64_t bits(double value) { return std::bit_cast<std::uint64_t>(value); }

} // namespace

std::string AcousticSerial::canonical_input(AcousticEvidence const& evidence)
{
    auto const& occurrence = evidence.occurrence;
    // The digest depends on every byte of this text. Changing the order, the separators or the
    // number format gives the same evidence a new digest, so earlier ones would no longer match.
    return fmt::format("palavo.acoustic-serial.v1\n1\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}",
        occurrence.session, occurrence.capture_epoch, occurrence.sample_start, occurrence.sample_end,
        bits(evidence.duration_ms), bits(evidence.energy_integral), bits(evidence.mean_rms_dbfs), bits(evidence.peak_dbfs),
        optional_line(evidence.vad_open_sample), optional_line(evidence.vad_close_sample),
        evidence.evidence_calibration_version);
}

std::string AcousticSerial::digest_of(AcousticEvidence const& evidence) { return sha256_hex(canonical_input(evidence)); }

AcousticSerial AcousticSerial::mint(AcousticEvidence const& evidence)
{
    AcousticSerial serial;
    serial.vad_open_sample = evidence.vad_open_sample;
    serial.vad_close_sample = evidence.vad_close_sample;
    serial.digest = digest_of(evidence);
    serial.occurrence = evidence.occurrence;
    serial.evidence_calibration_version = evidence.evidence_calibration_version;
    serial.duration_ms = evidence.duration_ms;
    serial.energy_integral = evidence.energy_integral;
    serial.mean_rms_dbfs = evidence.mean_rms_dbfs;
    serial.peak_dbfs = evidence.peak_dbfs;
    // Separate from the 1 inside the canonical text: changing this value leaves the digest as it
    // is.
    serial.version = 1;
    return serial;
}

std::vector<ObservationProducer> ObservationFrontier::open_producers() const
{
    std::vector<ObservationProducer> open;
    for (auto producer : scheduled) {
        if (!returned.contains(producer))
            open.push_back(producer);
    }
    return open;
}

bool ObservationFrontier::is_closed() const
{
    // std::includes needs both ranges sorted in the same order. Extra returned producers do no
    // harm, and with nothing scheduled the frontier is closed at once.
    return std::includes(returned.begin(), returned.end(), scheduled.begin(), scheduled.end());
}

std::string seal_id(bool terminal, OccurrenceIdentity const& occurrence)
{
    return fmt::format("seal-{}-{}-{}-{}-{}", terminal ? "terminal" : "occurrence", occurrence.session,
        occurrence.capture_epoch, occurrence.sample_start, occurrence.sample_end);
}

std::expected<WordEvidenceReceipt, CompositionRefusal> WordEvidenceReceipt::cite(std::string word, std::uint64_t word_index,
    ObservationIdentity const& observation, std::vector<AcousticSerial> serials, std::optional<OccurrenceIdentity> pin)
{
    if (is_blank_label(word))
        return std::unexpected(CompositionRefusal::BlankWord);
    if (serials.empty())
        return std::unexpected(CompositionRefusal::NoSerial);
    if (pin) {
        // One serial must hold the whole pin, shared edges included. With serials 100-200 and
        // 200-300, a pin of 150-250 is refused although together they cover it.
        bool const inside = !pin->is_empty() && std::ranges::any_of(serials, [&](AcousticSerial const& serial) {
            return pin->sample_start >= serial.occurrence.sample_start && pin->sample_end <= serial.occurrence.sample_end;
        });
        if (!inside)
            return std::unexpected(CompositionRefusal::PinOutsideSerial);
    }
    WordEvidenceReceipt receipt;
    // Without a pin the sample bounds keep their defaults, source_ranges stays empty and the
    // receipt is marked coarse below.
    if (pin) {
        receipt.sample_start = pin->sample_start;
        receipt.sample_end = pin->sample_end;
        receipt.source_ranges.push_back(*pin);
    }
    receipt.word = std::move(word);
    receipt.serials = std::move(serials);
    receipt.word_index = word_index;
    receipt.generation = observation.generation;
    receipt.coarse = !pin.has_value();
    receipt.producer = observation.producer;
    return receipt;
}

std::vector<std::string> WordEvidenceReceipt::cited_digests() const
{
    std::vector<std::string> digests;
    for (auto const& serial : serials)
        digests.push_back(serial.digest);
    return digests;
}

std::optional<double> SealCoverageReceipt::coverage_ratio() const
{
    // Tested before the zero case, so unavailable coverage is not reported as complete.
    if (status.kind == SealCoverageStatus::Kind::Unavailable)
        return std::nullopt;
    // No speech means nothing was left uncovered; this also avoids dividing zero by zero.
    if (speech_samples == 0)
        return 1.0;
    // Converted before dividing: 300 of 400 samples gives 0.75, where integer division would give
    // 0.
    return double(covered_samples) / double(speech_samples);
}

std::string_view as_str(QualificationRefusal refusal) { return enum_name(qualification_refusal_names, refusal, ""); }
std::string_view as_str(SealRefusal refusal) { return enum_name(seal_refusal_names, refusal, ""); }
std::string_view as_str(TerminalFinalityRefusalReason reason) { return enum_name(finality_reason_tokens, reason, ""); }
std::string_view debug_name(TerminalFinalityRefusalReason reason) { return enum_name(finality_reason_names, reason, ""); }
std::string_view as_str(DocumentRevisionProvenance provenance) { return enum_name(document_revision_provenance_names, provenance, ""); }

std::string_view as_str(WordConfidenceSource source) { return enum_name(word_confidence_source_names, source, ""); }

// Uses the same table as as_str, so writing and parsing share one set of names.
std::optional<WordConfidenceSource> parse_word_confidence_source(std::string_view text)
{
    return enum_named<WordConfidenceSource>(word_confidence_source_names, text);
}

std::string_view as_str(AcousticEvidenceGap gap) { return enum_name(acoustic_evidence_gap_names, gap, ""); }
std::string_view as_str(SealCoverageStatus::Kind kind) { return enum_name(seal_coverage_kind_names, kind, ""); }
std::string_view as_str(SilenceUnderSpan silence) { return enum_name(silence_under_span_names, silence, ""); }
std::string_view as_str(RefuseReason const& reason) { return enum_name(refuse_reason_tokens, reason.code, ""); }
std::string_view as_str(NoAuthorityReason reason) { return enum_name(no_authority_tokens, reason, ""); }

OccurrenceIdentity const& MutationReceipt::occurrence() const
{
    // The explicit return type matters: a deduced one would copy the occurrence and leave the
    // caller with a dangling reference. Each alternative of the variant needs an occurrence
    // member.
    return std::visit([](auto const& variant) -> OccurrenceIdentity const& { return variant.occurrence; }, value);
}

std::string_view MutationReceipt::as_str() const
{
    // Follows the order of the variant's alternatives, so index 2 gives "insert". A new
    // alternative needs its token at the same position, or the lookup reads the wrong entry or
    // runs past the end.
    static constexpr std::array<std::string_view, 5> tokens {
        "preserve", "correct", "insert", "keep_visible_unanchored", "refuse",
    };
    return tokens[value.index()];
}

} // namespace palavo::ledger
