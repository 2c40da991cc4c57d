#include <palavo/take_truth/take_truth.h>
#include <palavo/take_truth/truth_files.h>

#include <array>

#include <palavo/acoustic_ledger/json_value.h>
#include <palavo/acoustic_ledger/recovery_diagnostics_json.h>
#include <palavo/base/log.h>

namespace palavo::take_truth {

namespace {

using ledger::json::bool_of;
using ledger::json::FieldReader;
using ledger::json::integer;
using ledger::json::Json;
using ledger::json::list_of;
using ledger::json::text_of;

constexpr std::string_view log_target = "palavo::take_truth";

// ---- Writing ----

void put_optional_text(Json& object, std::string_view key, std::optional<std::string> const& value, bool always)
{
    if (value)
        object[key] = *value;
    else if (always)
        object[key] = nullptr;
}

template<typename T>
void put_optional_number(Json& object, std::string_view key, std::optional<T> const& value)
{
    if (value)
        object[key] = *value;
}

void put_optional_float(Json& object, std::string_view key, std::optional<float> const& value, bool always)
{
    if (value)
        object[key] = ledger::json::float_value(*value);
    else if (always)
        object[key] = nullptr;
}

template<typename T, typename Write>
void put_list(Json& object, std::string_view key, std::vector<T> const& list, Write write, bool always)
{
    if (list.empty() && !always)
        return;
    Json array = Json::array();
    for (auto const& element : list)
        array.push_back(write(element));
    object[key] = std::move(array);
}

constexpr std::array<std::string_view, 4> ledger_occurrence_span_fields { "session_id", "capture_epoch", "sample_start",
    "sample_end" };

Json span_value(LedgerOccurrenceSpan const& span)
{
    auto const& names = ledger_occurrence_span_fields;
    Json object = Json::object();
    object[names[0]] = span.session_id;
    object[names[1]] = span.capture_epoch;
    object[names[2]] = span.sample_start;
    object[names[3]] = span.sample_end;
    return object;
}

constexpr std::array<std::string_view, 3> ledger_serial_fact_fields { "version", "digest", "occurrence" };

Json serial_value(LedgerSerialFact const& serial)
{
    auto const& names = ledger_serial_fact_fields;
    Json object = Json::object();
    object[names[0]] = serial.version;
    object[names[1]] = serial.digest;
    if (serial.occurrence)
        object[names[2]] = span_value(*serial.occurrence);
    return object;
}

constexpr std::array<std::string_view, 17> ledger_decision_fact_fields { "ordinal", "receipt_id", "layer", "producer",
    "decision", "session_id", "capture_epoch", "sample_start", "sample_end", "request", "generation", "serials",
    "refusal", "refusal_silence", "refusal_distance_ms", "predecessor_ordinal", "clock_lie" };

Json decision_value(LedgerDecisionFact const& fact)
{
    auto const& names = ledger_decision_fact_fields;
    Json object = Json::object();
    object[names[0]] = fact.ordinal;
    object[names[1]] = fact.receipt_id;
    object[names[2]] = fact.layer;
    object[names[3]] = fact.producer;
    object[names[4]] = fact.decision;
    object[names[5]] = fact.session_id;
    object[names[6]] = fact.capture_epoch;
    object[names[7]] = fact.sample_start;
    object[names[8]] = fact.sample_end;
    put_optional_number(object, names[9], fact.request);
    put_optional_number(object, names[10], fact.generation);
    put_list(object, names[11], fact.serials, serial_value, false);
    put_optional_text(object, names[12], fact.refusal, false);
    put_optional_text(object, names[13], fact.refusal_silence, false);
    put_optional_number(object, names[14], fact.refusal_distance_ms);
    put_optional_number(object, names[15], fact.predecessor_ordinal);
    if (fact.clock_lie)
        object[names[16]] = true;
    return object;
}

constexpr std::array<std::string_view, 10> ledger_seal_fact_fields { "scope", "receipt_id", "session_id",
    "capture_epoch", "sample_start", "sample_end", "sealed_occurrences", "serials", "vad_close_sample",
    "layer_trail_ordinals" };

Json seal_value(LedgerSealFact const& fact)
{
    auto const& names = ledger_seal_fact_fields;
    Json object = Json::object();
    object[names[0]] = fact.scope;
    object[names[1]] = fact.receipt_id;
    object[names[2]] = fact.session_id;
    object[names[3]] = fact.capture_epoch;
    object[names[4]] = fact.sample_start;
    object[names[5]] = fact.sample_end;
    put_list(object, names[6], fact.sealed_occurrences, span_value, false);
    put_list(object, names[7], fact.serials, serial_value, false);
    object[names[8]] = fact.vad_close_sample;
    put_list(object, names[9], fact.layer_trail_ordinals, [](std::uint64_t v) { return Json(v); }, false);
    return object;
}

constexpr std::array<std::string_view, 14> ledger_coverage_fact_fields { "diagnostics", "session_id", "capture_epoch",
    "sample_rate_hz", "speech_samples", "covered_samples", "observed_samples", "status", "unavailable_reason",
    "speech_producer", "availability", "max_uncovered_samples", "incomplete_threshold_samples", "uncovered_speech" };

Json coverage_value(LedgerCoverageFact const& fact)
{
    auto const& names = ledger_coverage_fact_fields;
    Json object = Json::object();
    if (fact.diagnostics)
        object[names[0]] = ledger::json::to_value(*fact.diagnostics);
    object[names[1]] = fact.session_id;
    object[names[2]] = fact.capture_epoch;
    put_optional_number(object, names[3], fact.sample_rate_hz);
    object[names[4]] = fact.speech_samples;
    object[names[5]] = fact.covered_samples;
    put_optional_number(object, names[6], fact.observed_samples);
    object[names[7]] = fact.status;
    put_optional_text(object, names[8], fact.unavailable_reason, false);
    object[names[9]] = fact.speech_producer;
    object[names[10]] = fact.availability;
    object[names[11]] = fact.max_uncovered_samples;
    object[names[12]] = fact.incomplete_threshold_samples;
    put_list(object, names[13], fact.uncovered_speech, span_value, false);
    return object;
}

constexpr std::array<std::string_view, 2> island_silence_fields { "samples", "silence" };

Json silence_value(energy::IslandSilence const& silence)
{
    auto const& names = island_silence_fields;
    Json object = Json::object();
    object[names[0]] = silence.samples;
    object[names[1]] = std::string(ledger::as_str(silence.silence));
    return object;
}

constexpr std::array<std::string_view, 9> ledger_island_fact_fields { "sample_start", "sample_end", "onsets", "words",
    "inner_pauses", "first_word_start", "last_word_end", "silence_before", "silence_after" };

Json island_value(LedgerIslandFact const& fact)
{
    auto const& names = ledger_island_fact_fields;
    Json object = Json::object();
    object[names[0]] = fact.sample_start;
    object[names[1]] = fact.sample_end;
    object[names[2]] = fact.onsets;
    object[names[3]] = fact.words;
    object[names[4]] = fact.inner_pauses;
    put_optional_number(object, names[5], fact.first_word_start);
    put_optional_number(object, names[6], fact.last_word_end);
    if (fact.silence_before)
        object[names[7]] = silence_value(*fact.silence_before);
    if (fact.silence_after)
        object[names[8]] = silence_value(*fact.silence_after);
    return object;
}

constexpr std::array<std::string_view, 9> ledger_islands_fact_fields { "session_id", "capture_epoch", "sample_rate_hz",
    "observed_samples", "gap_ms", "onset_threshold_dbfs", "sound_floor_dbfs", "words_outside", "islands" };

Json islands_value(LedgerIslandsFact const& fact)
{
    auto const& names = ledger_islands_fact_fields;
    Json object = Json::object();
    object[names[0]] = fact.session_id;
    object[names[1]] = fact.capture_epoch;
    object[names[2]] = fact.sample_rate_hz;
    object[names[3]] = fact.observed_samples;
    object[names[4]] = fact.gap_ms;
    put_optional_float(object, names[5], fact.onset_threshold_dbfs, false);
    put_optional_float(object, names[6], fact.sound_floor_dbfs, false);
    object[names[7]] = fact.words_outside;
    put_list(object, names[8], fact.islands, island_value, true);
    return object;
}

constexpr std::array<std::string_view, 4> ledger_terminal_fact_fields { "status", "reason", "receipt_id", "scope" };

Json terminal_value(LedgerTerminalFact const& fact)
{
    auto const& names = ledger_terminal_fact_fields;
    Json object = Json::object();
    object[names[0]] = fact.status;
    put_optional_text(object, names[1], fact.reason, false);
    put_optional_text(object, names[2], fact.receipt_id, false);
    put_optional_text(object, names[3], fact.scope, false);
    return object;
}

constexpr std::array<std::string_view, 11> ledger_shaping_fact_fields { "receipt_id", "provenance", "session_id",
    "capture_epoch", "sample_start", "sample_end", "source_revision", "revision", "source_seal_receipt",
    "sentence_break_before", "left_context_sha256" };

Json shaping_value(LedgerShapingFact const& fact)
{
    auto const& names = ledger_shaping_fact_fields;
    Json object = Json::object();
    object[names[0]] = fact.receipt_id;
    object[names[1]] = fact.provenance;
    object[names[2]] = fact.session_id;
    object[names[3]] = fact.capture_epoch;
    object[names[4]] = fact.sample_start;
    object[names[5]] = fact.sample_end;
    object[names[6]] = fact.source_revision;
    object[names[7]] = fact.revision;
    put_optional_text(object, names[8], fact.source_seal_receipt, false);
    object[names[9]] = fact.sentence_break_before;
    object[names[10]] = fact.left_context_sha256;
    return object;
}

constexpr std::array<std::string_view, 9> ledger_manual_revision_fact_fields { "receipt_id", "session_id",
    "capture_epoch", "provenance", "source_revision", "revision", "source_seal_receipts", "source_occurrences",
    "capture_receipt_id" };

Json manual_revision_value(LedgerManualRevisionFact const& fact)
{
    auto const& names = ledger_manual_revision_fact_fields;
    Json object = Json::object();
    object[names[0]] = fact.receipt_id;
    object[names[1]] = fact.session_id;
    put_optional_number(object, names[2], fact.capture_epoch);
    object[names[3]] = fact.provenance;
    object[names[4]] = fact.source_revision;
    object[names[5]] = fact.revision;
    put_list(object, names[6], fact.source_seal_receipts, [](std::string const& v) { return Json(v); }, false);
    put_list(object, names[7], fact.source_occurrences, span_value, false);
    put_optional_text(object, names[8], fact.capture_receipt_id, false);
    return object;
}

constexpr std::array<std::string_view, 7> ledger_manual_edit_fact_fields { "receipt_id", "session_id", "capture_epoch",
    "sample_start", "sample_end", "supersedes_seal", "producer" };

Json manual_edit_value(LedgerManualEditFact const& fact)
{
    auto const& names = ledger_manual_edit_fact_fields;
    Json object = Json::object();
    object[names[0]] = fact.receipt_id;
    object[names[1]] = fact.session_id;
    object[names[2]] = fact.capture_epoch;
    object[names[3]] = fact.sample_start;
    object[names[4]] = fact.sample_end;
    object[names[5]] = fact.supersedes_seal;
    object[names[6]] = fact.producer;
    return object;
}

constexpr std::array<std::string_view, 11> ledger_summary_fields { "occurrences", "sealed", "refusals", "decisions",
    "seals", "coverage", "islands", "terminal", "shapings", "manual_revisions", "manual_edits" };

Json summary_value(LedgerSummary const& summary)
{
    auto const& names = ledger_summary_fields;
    Json object = Json::object();
    object[names[0]] = summary.occurrences;
    object[names[1]] = summary.sealed;
    put_list(object, names[2], summary.refusals, [](std::string const& v) { return Json(v); }, true);
    put_list(object, names[3], summary.decisions, decision_value, false);
    put_list(object, names[4], summary.seals, seal_value, false);
    if (summary.coverage)
        object[names[5]] = coverage_value(*summary.coverage);
    if (summary.islands)
        object[names[6]] = islands_value(*summary.islands);
    if (summary.terminal)
        object[names[7]] = terminal_value(*summary.terminal);
    put_list(object, names[8], summary.shapings, shaping_value, false);
    put_list(object, names[9], summary.manual_revisions, manual_revision_value, false);
    put_list(object, names[10], summary.manual_edits, manual_edit_value, false);
    return object;
}

Json segment_value(TranscriptSegment const& segment)
{
    Json object = Json::object();
    object["text"] = segment.text;
    object["start_ts"] = ledger::json::float_value(segment.start_ts);
    object["end_ts"] = ledger::json::float_value(segment.end_ts);
    object["confidence"] = ledger::json::to_value(segment.confidence);
    return object;
}

constexpr std::array<std::string_view, 4> word_pin_fields { "word", "sample_start", "sample_end", "pin" };

Json word_value(WordPin const& pin)
{
    auto const& names = word_pin_fields;
    Json object = Json::object();
    object[names[0]] = pin.word;
    object[names[1]] = pin.sample_start;
    object[names[2]] = pin.sample_end;
    object[names[3]] = pin.pin;
    return object;
}

constexpr std::array<std::string_view, 25> take_truth_fields { "schema_version", "source", "engine", "mode",
    "fallback_class", "fallback_used", "vad_speech_pct", "no_speech_reason", "avg_logprob", "confidence_flags",
    "sparkline", "commit_trigger", "display_status", "engine_mode", "fine_sparkline", "fine_hop_ms", "energy_sparkline",
    "energy_hop_ms", "segments", "words", "ledger", "generated_at", "session_id", "capture_epoch", "ledger_evidence" };

Json card_value(TakeTruth const& card)
{
    auto const& names = take_truth_fields;
    Json object = Json::object();
    if (card.schema_version >= 2)
        object[names[0]] = card.schema_version;
    object[names[1]] = card.source;
    object[names[2]] = card.engine;
    object[names[3]] = card.mode;
    put_optional_text(object, names[4], card.fallback_class, true);
    object[names[5]] = card.fallback_used;
    put_optional_float(object, names[6], card.vad_speech_pct, true);
    put_optional_text(object, names[7], card.no_speech_reason, true);
    put_optional_float(object, names[8], card.avg_logprob, true);
    put_list(object, names[9], card.confidence_flags,
        [](TranscriptionConfidenceFlag flag) { return Json(std::string(pipeline::as_str(flag))); }, true);
    object[names[10]] = card.sparkline;
    put_optional_text(object, names[11], card.commit_trigger, true);
    put_optional_text(object, names[12], card.display_status, true);
    put_optional_text(object, names[13], card.engine_mode, false);
    put_optional_text(object, names[14], card.fine_sparkline, false);
    put_optional_number(object, names[15], card.fine_hop_ms);
    put_optional_text(object, names[16], card.energy_sparkline, false);
    put_optional_number(object, names[17], card.energy_hop_ms);
    put_list(object, names[18], card.segments, segment_value, false);
    put_list(object, names[19], card.words, word_value, false);
    if (card.ledger)
        object[names[20]] = summary_value(*card.ledger);
    put_optional_text(object, names[21], card.generated_at, false);
    put_optional_text(object, names[22], card.session_id, false);
    put_optional_number(object, names[23], card.capture_epoch);
    put_optional_text(object, names[24], card.ledger_evidence, false);
    return object;
}

// ---- Reading ----

Result<LedgerOccurrenceSpan> span_from(Json const& value)
{
    static constexpr auto const& names = ledger_occurrence_span_fields;
    auto f = TRY(FieldReader::of(value, "LedgerOccurrenceSpan", names));
    LedgerOccurrenceSpan out;
    out.session_id = TRY(f.get(0, text_of));
    out.capture_epoch = TRY(f.get(1, integer<std::uint64_t>(names[1])));
    out.sample_start = TRY(f.get(2, integer<std::uint64_t>(names[2])));
    out.sample_end = TRY(f.get(3, integer<std::uint64_t>(names[3])));
    return out;
}

Result<LedgerSerialFact> serial_from(Json const& value)
{
    static constexpr auto const& names = ledger_serial_fact_fields;
    auto f = TRY(FieldReader::of(value, "LedgerSerialFact", names));
    LedgerSerialFact out;
    out.version = TRY(f.get(0, integer<std::uint16_t>(names[0])));
    out.digest = TRY(f.get(1, text_of));
    out.occurrence = TRY(f.optional(2, span_from));
    return out;
}

Result<LedgerDecisionFact> decision_from(Json const& value)
{
    static constexpr auto const& names = ledger_decision_fact_fields;
    auto f = TRY(FieldReader::of(value, "LedgerDecisionFact", names));
    LedgerDecisionFact out;
    out.ordinal = TRY(f.get(0, integer<std::uint64_t>(names[0])));
    out.receipt_id = TRY(f.get(1, text_of));
    out.layer = TRY(f.get(2, text_of));
    out.producer = TRY(f.get(3, text_of));
    out.decision = TRY(f.get(4, text_of));
    out.session_id = TRY(f.get(5, text_of));
    out.capture_epoch = TRY(f.get(6, integer<std::uint64_t>(names[6])));
    out.sample_start = TRY(f.get(7, integer<std::uint64_t>(names[7])));
    out.sample_end = TRY(f.get(8, integer<std::uint64_t>(names[8])));
    out.request = TRY(f.optional(9, integer<std::uint64_t>(names[9])));
    out.generation = TRY(f.optional(10, integer<std::uint64_t>(names[10])));
    out.serials = TRY(f.list_or_empty(11, list_of(serial_from)));
    out.refusal = TRY(f.optional(12, text_of));
    out.refusal_silence = TRY(f.optional(13, text_of));
    out.refusal_distance_ms = TRY(f.optional(14, integer<std::uint32_t>(names[14])));
    out.predecessor_ordinal = TRY(f.optional(15, integer<std::uint64_t>(names[15])));
    out.clock_lie = f.find(16) ? TRY(f.get(16, bool_of)) : false;
    return out;
}

Result<LedgerSealFact> seal_from(Json const& value)
{
    static constexpr auto const& names = ledger_seal_fact_fields;
    auto f = TRY(FieldReader::of(value, "LedgerSealFact", names));
    LedgerSealFact out;
    out.scope = TRY(f.get(0, text_of));
    if (out.scope != "terminal" && out.scope != "occurrence")
        return err(ErrorKind::invalid_argument, "unknown variant `{}`, expected one of `terminal`, `occurrence`", out.scope);
    out.receipt_id = TRY(f.get(1, text_of));
    out.session_id = TRY(f.get(2, text_of));
    out.capture_epoch = TRY(f.get(3, integer<std::uint64_t>(names[3])));
    out.sample_start = TRY(f.get(4, integer<std::uint64_t>(names[4])));
    out.sample_end = TRY(f.get(5, integer<std::uint64_t>(names[5])));
    out.sealed_occurrences = TRY(f.list_or_empty(6, list_of(span_from)));
    out.serials = TRY(f.list_or_empty(7, list_of(serial_from)));
    out.vad_close_sample = TRY(f.get(8, integer<std::uint64_t>(names[8])));
    out.layer_trail_ordinals = TRY(f.list_or_empty(9, list_of(integer<std::uint64_t>(names[9]))));
    return out;
}

Result<LedgerCoverageFact> coverage_from(Json const& value)
{
    static constexpr auto const& names = ledger_coverage_fact_fields;
    auto f = TRY(FieldReader::of(value, "LedgerCoverageFact", names));
    LedgerCoverageFact out;
    out.diagnostics = TRY(f.optional(0, ledger::json::coverage_diagnostics_from));
    out.session_id = TRY(f.get(1, text_of));
    out.capture_epoch = TRY(f.get(2, integer<std::uint64_t>(names[2])));
    out.sample_rate_hz = TRY(f.optional(3, integer<std::uint32_t>(names[3])));
    out.speech_samples = TRY(f.get(4, integer<std::uint64_t>(names[4])));
    out.covered_samples = TRY(f.get(5, integer<std::uint64_t>(names[5])));
    out.observed_samples = TRY(f.optional(6, integer<std::uint64_t>(names[6])));
    out.status = TRY(f.get(7, text_of));
    if (out.status != "complete" && out.status != "incomplete" && out.status != "unavailable")
        return err(ErrorKind::invalid_argument, "unknown variant `{}`, expected one of `complete`, `incomplete`, `unavailable`",
            out.status);
    out.unavailable_reason = TRY(f.optional(8, text_of));
    out.speech_producer = TRY(f.get(9, text_of));
    out.availability = TRY(f.get(10, text_of));
    out.max_uncovered_samples = TRY(f.get(11, integer<std::uint64_t>(names[11])));
    out.incomplete_threshold_samples = TRY(f.get(12, integer<std::uint64_t>(names[12])));
    out.uncovered_speech = TRY(f.list_or_empty(13, list_of(span_from)));
    return out;
}

Result<energy::IslandSilence> silence_from(Json const& value)
{
    static constexpr auto const& names = island_silence_fields;
    auto f = TRY(FieldReader::of(value, "IslandSilence", names));
    energy::IslandSilence out;
    out.samples = TRY(f.get(0, integer<std::uint64_t>(names[0])));
    out.silence = TRY(f.get(1, ledger::json::value_of<ledger::SilenceUnderSpan>));
    return out;
}

Result<LedgerIslandFact> island_from(Json const& value)
{
    static constexpr auto const& names = ledger_island_fact_fields;
    auto f = TRY(FieldReader::of(value, "LedgerIslandFact", names));
    LedgerIslandFact out;
    out.sample_start = TRY(f.get(0, integer<std::uint64_t>(names[0])));
    out.sample_end = TRY(f.get(1, integer<std::uint64_t>(names[1])));
    out.onsets = TRY(f.get(2, integer<std::uint32_t>(names[2])));
    out.words = TRY(f.get(3, integer<std::uint32_t>(names[3])));
    out.inner_pauses = TRY(f.get(4, integer<std::uint32_t>(names[4])));
    out.first_word_start = TRY(f.optional(5, integer<std::uint64_t>(names[5])));
    out.last_word_end = TRY(f.optional(6, integer<std::uint64_t>(names[6])));
    out.silence_before = TRY(f.optional(7, silence_from));
    out.silence_after = TRY(f.optional(8, silence_from));
    return out;
}

Result<LedgerIslandsFact> islands_from(Json const& value)
{
    static constexpr auto const& names = ledger_islands_fact_fields;
    auto f = TRY(FieldReader::of(value, "LedgerIslandsFact", names));
    LedgerIslandsFact out;
    out.session_id = TRY(f.get(0, text_of));
    out.capture_epoch = TRY(f.get(1, integer<std::uint64_t>(names[1])));
    out.sample_rate_hz = TRY(f.get(2, integer<std::uint32_t>(names[2])));
    out.observed_samples = TRY(f.get(3, integer<std::uint64_t>(names[3])));
    out.gap_ms = TRY(f.get(4, integer<std::uint64_t>(names[4])));
    out.onset_threshold_dbfs = TRY(f.optional(5, palavo::json::f32_value));
    out.sound_floor_dbfs = TRY(f.optional(6, palavo::json::f32_value));
    out.words_outside = TRY(f.get(7, integer<std::uint32_t>(names[7])));
    out.islands = TRY(f.list_or_empty(8, list_of(island_from)));
    return out;
}

Result<LedgerTerminalFact> terminal_from(Json const& value)
{
    static constexpr auto const& names = ledger_terminal_fact_fields;
    auto f = TRY(FieldReader::of(value, "LedgerTerminalFact", names));
    LedgerTerminalFact out;
    out.status = TRY(f.get(0, text_of));
    out.reason = TRY(f.optional(1, text_of));
    out.receipt_id = TRY(f.optional(2, text_of));
    out.scope = TRY(f.optional(3, text_of));
    return out;
}

Result<LedgerShapingFact> shaping_from(Json const& value)
{
    static constexpr auto const& names = ledger_shaping_fact_fields;
    auto f = TRY(FieldReader::of(value, "LedgerShapingFact", names));
    LedgerShapingFact out;
    out.receipt_id = TRY(f.get(0, text_of));
    out.provenance = TRY(f.get(1, text_of));
    out.session_id = TRY(f.get(2, text_of));
    out.capture_epoch = TRY(f.get(3, integer<std::uint64_t>(names[3])));
    out.sample_start = TRY(f.get(4, integer<std::uint64_t>(names[4])));
    out.sample_end = TRY(f.get(5, integer<std::uint64_t>(names[5])));
    out.source_revision = TRY(f.get(6, integer<std::uint64_t>(names[6])));
    out.revision = TRY(f.get(7, integer<std::uint64_t>(names[7])));
    out.source_seal_receipt = TRY(f.optional(8, text_of));
    out.sentence_break_before = TRY(f.get(9, bool_of));
    out.left_context_sha256 = TRY(f.get(10, text_of));
    return out;
}

Result<LedgerManualRevisionFact> manual_revision_from(Json const& value)
{
    static constexpr auto const& names = ledger_manual_revision_fact_fields;
    auto f = TRY(FieldReader::of(value, "LedgerManualRevisionFact", names));
    LedgerManualRevisionFact out;
    out.receipt_id = TRY(f.get(0, text_of));
    out.session_id = TRY(f.get(1, text_of));
    out.capture_epoch = TRY(f.optional(2, integer<std::uint64_t>(names[2])));
    out.provenance = TRY(f.get(3, text_of));
    out.source_revision = TRY(f.get(4, integer<std::uint64_t>(names[4])));
    out.revision = TRY(f.get(5, integer<std::uint64_t>(names[5])));
    out.source_seal_receipts = TRY(f.list_or_empty(6, list_of(text_of)));
    out.source_occurrences = TRY(f.list_or_empty(7, list_of(span_from)));
    out.capture_receipt_id = TRY(f.optional(8, text_of));
    return out;
}

Result<LedgerManualEditFact> manual_edit_from(Json const& value)
{
    static constexpr auto const& names = ledger_manual_edit_fact_fields;
    auto f = TRY(FieldReader::of(value, "LedgerManualEditFact", names));
    LedgerManualEditFact out;
    out.receipt_id = TRY(f.get(0, text_of));
    out.session_id = TRY(f.get(1, text_of));
    out.capture_epoch = TRY(f.get(2, integer<std::uint64_t>(names[2])));
    out.sample_start = TRY(f.get(3, integer<std::uint64_t>(names[3])));
    out.sample_end = TRY(f.get(4, integer<std::uint64_t>(names[4])));
    out.supersedes_seal = TRY(f.get(5, text_of));
    out.producer = TRY(f.get(6, text_of));
    return out;
}

Result<LedgerSummary> summary_from(Json const& value)
{
    static constexpr auto const& names = ledger_summary_fields;
    auto f = TRY(FieldReader::of(value, "LedgerSummary", names));
    LedgerSummary out;
    out.occurrences = TRY(f.get(0, integer<std::uint64_t>(names[0])));
    out.sealed = TRY(f.get(1, bool_of));
    out.refusals = TRY(f.list_or_empty(2, list_of(text_of)));
    out.decisions = TRY(f.list_or_empty(3, list_of(decision_from)));
    out.seals = TRY(f.list_or_empty(4, list_of(seal_from)));
    out.coverage = TRY(f.optional(5, coverage_from));
    out.islands = TRY(f.optional(6, islands_from));
    out.terminal = TRY(f.optional(7, terminal_from));
    out.shapings = TRY(f.list_or_empty(8, list_of(shaping_from)));
    out.manual_revisions = TRY(f.list_or_empty(9, list_of(manual_revision_from)));
    out.manual_edits = TRY(f.list_or_empty(10, list_of(manual_edit_from)));
    return out;
}

Result<WordPin> word_from(Json const& value)
{
    static constexpr auto const& names = word_pin_fields;
    auto f = TRY(FieldReader::of(value, "WordPin", names));
    WordPin out;
    out.word = TRY(f.get(0, text_of));
    out.sample_start = TRY(f.get(1, integer<std::uint64_t>(names[1])));
    out.sample_end = TRY(f.get(2, integer<std::uint64_t>(names[2])));
    out.pin = TRY(f.get(3, text_of));
    return out;
}

Result<TranscriptSegment> segment_from(Json const& value)
{
    return pipeline::transcript_segment_from_json(ledger::json::dump(value, ledger::JsonStyle::compact));
}

// Unknown flags are dropped; only a dropped string is worth a warning.
Result<std::vector<TranscriptionConfidenceFlag>> flags_from(Json const& value)
{
    if (!value.is_array())
        return ledger::json::invalid_type(value, "a sequence");
    std::vector<TranscriptionConfidenceFlag> flags;
    log::RepeatCap warnings;
    for (auto const& element : value) {
        if (!element.is_string())
            continue;
        auto const& text = element.get_ref<std::string const&>();
        if (auto flag = pipeline::parse_confidence_flag(text))
            flags.push_back(*flag);
        else if (warnings.admit())
            log::warn(log_target, "Dropping unknown confidence flag while reading truth.json unknown_flag={}", std::string_view(text).substr(0, 200));
    }
    if (warnings.suppressed() > 0)
        log::warn(log_target, "Dropped {} more unknown confidence flags while reading truth.json", warnings.suppressed());
    return flags;
}

Result<TakeTruth> card_from(Json const& value)
{
    static constexpr auto const& names = take_truth_fields;
    auto f = TRY(FieldReader::of(value, "TakeTruth", names));
    TakeTruth out;
    out.schema_version = f.find(0) ? TRY(f.get(0, integer<std::uint8_t>(names[0]))) : std::uint8_t(1);
    out.source = TRY(f.get(1, text_of));
    out.engine = TRY(f.get(2, text_of));
    out.mode = TRY(f.get(3, text_of));
    out.fallback_class = TRY(f.optional(4, text_of));
    out.fallback_used = TRY(f.get(5, bool_of));
    out.vad_speech_pct = TRY(f.optional(6, palavo::json::f32_value));
    out.no_speech_reason = TRY(f.optional(7, text_of));
    out.avg_logprob = TRY(f.optional(8, palavo::json::f32_value));
    out.confidence_flags = TRY(f.list_or_empty(9, flags_from));
    out.sparkline = f.find(10) ? TRY(f.get(10, text_of)) : std::string();
    out.commit_trigger = TRY(f.optional(11, text_of));
    out.display_status = TRY(f.optional(12, text_of));
    out.engine_mode = TRY(f.optional(13, text_of));
    out.fine_sparkline = TRY(f.optional(14, text_of));
    out.fine_hop_ms = TRY(f.optional(15, integer<std::uint16_t>(names[15])));
    out.energy_sparkline = TRY(f.optional(16, text_of));
    out.energy_hop_ms = TRY(f.optional(17, integer<std::uint16_t>(names[17])));
    out.segments = TRY(f.list_or_empty(18, list_of(segment_from)));
    out.words = TRY(f.list_or_empty(19, list_of(word_from)));
    out.ledger = TRY(f.optional(20, summary_from));
    out.generated_at = TRY(f.optional(21, text_of));
    out.session_id = TRY(f.optional(22, text_of));
    out.capture_epoch = TRY(f.optional(23, integer<std::uint64_t>(names[23])));
    out.ledger_evidence = TRY(f.optional(24, text_of));
    return out;
}

} // namespace

Result<std::string> to_pretty_json(TakeTruth const& card)
{
    try {
        return ledger::json::dump(card_value(card), ledger::JsonStyle::pretty);
    } catch (std::exception const& e) {
        return err(ErrorKind::invalid_argument, "{}", e.what());
    }
}

Result<TakeTruth> parse_take_truth(std::string_view text)
{
    auto value = TRY(ledger::json::parse_strict(text, { .max_bytes = truth_card_read_limit }));
    return card_from(value);
}

} // namespace palavo::take_truth
