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

void put_optional_text(Json& object, char const* key, std::optional<std::string> const& value, bool always)
{
    if (value)
        object[key] = *value;
    else if (always)
        object[key] = nullptr;
}

template<typename T>
void put_optional_number(Json& object, char const* key, std::optional<T> const& value)
{
    if (value)
        object[key] = *value;
}

void put_optional_float(Json& object, char const* key, std::optional<float> const& value, bool always)
{
    if (value)
        object[key] = ledger::json::float_value(*value);
    else if (always)
        object[key] = nullptr;
}

template<typename T, typename Write>
void put_list(Json& object, char const* key, std::vector<T> const& list, Write write, bool always)
{
    if (list.empty() && !always)
        return;
    Json array = Json::array();
    for (auto const& element : list)
        array.push_back(write(element));
    object[key] = std::move(array);
}

Json span_value(LedgerOccurrenceSpan const& span)
{
    Json object = Json::object();
    object["session_id"] = span.session_id;
    object["capture_epoch"] = span.capture_epoch;
    object["sample_start"] = span.sample_start;
    object["sample_end"] = span.sample_end;
    return object;
}

Json serial_value(LedgerSerialFact const& serial)
{
    Json object = Json::object();
    object["version"] = serial.version;
    object["digest"] = serial.digest;
    if (serial.occurrence)
        object["occurrence"] = span_value(*serial.occurrence);
    return object;
}

Json decision_value(LedgerDecisionFact const& fact)
{
    Json object = Json::object();
    object["ordinal"] = fact.ordinal;
    object["receipt_id"] = fact.receipt_id;
    object["layer"] = fact.layer;
    object["producer"] = fact.producer;
    object["decision"] = fact.decision;
    object["session_id"] = fact.session_id;
    object["capture_epoch"] = fact.capture_epoch;
    object["sample_start"] = fact.sample_start;
    object["sample_end"] = fact.sample_end;
    put_optional_number(object, "request", fact.request);
    put_optional_number(object, "generation", fact.generation);
    put_list(object, "serials", fact.serials, serial_value, false);
    put_optional_text(object, "refusal", fact.refusal, false);
    put_optional_text(object, "refusal_silence", fact.refusal_silence, false);
    put_optional_number(object, "refusal_distance_ms", fact.refusal_distance_ms);
    put_optional_number(object, "predecessor_ordinal", fact.predecessor_ordinal);
    if (fact.clock_lie)
        object["clock_lie"] = true;
    return object;
}

Json seal_value(LedgerSealFact const& fact)
{
    Json object = Json::object();
    object["scope"] = fact.scope;
    object["receipt_id"] = fact.receipt_id;
    object["session_id"] = fact.session_id;
    object["capture_epoch"] = fact.capture_epoch;
    object["sample_start"] = fact.sample_start;
    object["sample_end"] = fact.sample_end;
    put_list(object, "sealed_occurrences", fact.sealed_occurrences, span_value, false);
    put_list(object, "serials", fact.serials, serial_value, false);
    object["vad_close_sample"] = fact.vad_close_sample;
    put_list(object, "layer_trail_ordinals", fact.layer_trail_ordinals, [](std::uint64_t v) { return Json(v); }, false);
    return object;
}

Json coverage_value(LedgerCoverageFact const& fact)
{
    Json object = Json::object();
    if (fact.diagnostics)
        object["diagnostics"] = ledger::json::to_value(*fact.diagnostics);
    object["session_id"] = fact.session_id;
    object["capture_epoch"] = fact.capture_epoch;
    put_optional_number(object, "sample_rate_hz", fact.sample_rate_hz);
    object["speech_samples"] = fact.speech_samples;
    object["covered_samples"] = fact.covered_samples;
    put_optional_number(object, "observed_samples", fact.observed_samples);
    object["status"] = fact.status;
    put_optional_text(object, "unavailable_reason", fact.unavailable_reason, false);
    object["speech_producer"] = fact.speech_producer;
    object["availability"] = fact.availability;
    object["max_uncovered_samples"] = fact.max_uncovered_samples;
    object["incomplete_threshold_samples"] = fact.incomplete_threshold_samples;
    put_list(object, "uncovered_speech", fact.uncovered_speech, span_value, false);
    return object;
}

Json silence_value(energy::IslandSilence const& silence)
{
    Json object = Json::object();
    object["samples"] = silence.samples;
    object["silence"] = std::string(ledger::as_str(silence.silence));
    return object;
}

Json island_value(LedgerIslandFact const& fact)
{
    Json object = Json::object();
    object["sample_start"] = fact.sample_start;
    object["sample_end"] = fact.sample_end;
    object["onsets"] = fact.onsets;
    object["words"] = fact.words;
    object["inner_pauses"] = fact.inner_pauses;
    put_optional_number(object, "first_word_start", fact.first_word_start);
    put_optional_number(object, "last_word_end", fact.last_word_end);
    if (fact.silence_before)
        object["silence_before"] = silence_value(*fact.silence_before);
    if (fact.silence_after)
        object["silence_after"] = silence_value(*fact.silence_after);
    return object;
}

Json islands_value(LedgerIslandsFact const& fact)
{
    Json object = Json::object();
    object["session_id"] = fact.session_id;
    object["capture_epoch"] = fact.capture_epoch;
    object["sample_rate_hz"] = fact.sample_rate_hz;
    object["observed_samples"] = fact.observed_samples;
    object["gap_ms"] = fact.gap_ms;
    put_optional_float(object, "onset_threshold_dbfs", fact.onset_threshold_dbfs, false);
    put_optional_float(object, "sound_floor_dbfs", fact.sound_floor_dbfs, false);
    object["words_outside"] = fact.words_outside;
    put_list(object, "islands", fact.islands, island_value, true);
    return object;
}

Json terminal_value(LedgerTerminalFact const& fact)
{
    Json object = Json::object();
    object["status"] = fact.status;
    put_optional_text(object, "reason", fact.reason, false);
    put_optional_text(object, "receipt_id", fact.receipt_id, false);
    put_optional_text(object, "scope", fact.scope, false);
    return object;
}

Json shaping_value(LedgerShapingFact const& fact)
{
    Json object = Json::object();
    object["receipt_id"] = fact.receipt_id;
    object["provenance"] = fact.provenance;
    object["session_id"] = fact.session_id;
    object["capture_epoch"] = fact.capture_epoch;
    object["sample_start"] = fact.sample_start;
    object["sample_end"] = fact.sample_end;
    object["source_revision"] = fact.source_revision;
    object["revision"] = fact.revision;
    put_optional_text(object, "source_seal_receipt", fact.source_seal_receipt, false);
    object["sentence_break_before"] = fact.sentence_break_before;
    object["left_context_sha256"] = fact.left_context_sha256;
    return object;
}

Json manual_revision_value(LedgerManualRevisionFact const& fact)
{
    Json object = Json::object();
    object["receipt_id"] = fact.receipt_id;
    object["session_id"] = fact.session_id;
    put_optional_number(object, "capture_epoch", fact.capture_epoch);
    object["provenance"] = fact.provenance;
    object["source_revision"] = fact.source_revision;
    object["revision"] = fact.revision;
    put_list(object, "source_seal_receipts", fact.source_seal_receipts, [](std::string const& v) { return Json(v); }, false);
    put_list(object, "source_occurrences", fact.source_occurrences, span_value, false);
    put_optional_text(object, "capture_receipt_id", fact.capture_receipt_id, false);
    return object;
}

Json manual_edit_value(LedgerManualEditFact const& fact)
{
    Json object = Json::object();
    object["receipt_id"] = fact.receipt_id;
    object["session_id"] = fact.session_id;
    object["capture_epoch"] = fact.capture_epoch;
    object["sample_start"] = fact.sample_start;
    object["sample_end"] = fact.sample_end;
    object["supersedes_seal"] = fact.supersedes_seal;
    object["producer"] = fact.producer;
    return object;
}

Json summary_value(LedgerSummary const& summary)
{
    Json object = Json::object();
    object["occurrences"] = summary.occurrences;
    object["sealed"] = summary.sealed;
    put_list(object, "refusals", summary.refusals, [](std::string const& v) { return Json(v); }, true);
    put_list(object, "decisions", summary.decisions, decision_value, false);
    put_list(object, "seals", summary.seals, seal_value, false);
    if (summary.coverage)
        object["coverage"] = coverage_value(*summary.coverage);
    if (summary.islands)
        object["islands"] = islands_value(*summary.islands);
    if (summary.terminal)
        object["terminal"] = terminal_value(*summary.terminal);
    put_list(object, "shapings", summary.shapings, shaping_value, false);
    put_list(object, "manual_revisions", summary.manual_revisions, manual_revision_value, false);
    put_list(object, "manual_edits", summary.manual_edits, manual_edit_value, false);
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

Json word_value(WordPin const& pin)
{
    Json object = Json::object();
    object["word"] = pin.word;
    object["sample_start"] = pin.sample_start;
    object["sample_end"] = pin.sample_end;
    object["pin"] = pin.pin;
    return object;
}

Json card_value(TakeTruth const& card)
{
    Json object = Json::object();
    if (card.schema_version >= 2)
        object["schema_version"] = card.schema_version;
    object["source"] = card.source;
    object["engine"] = card.engine;
    object["mode"] = card.mode;
    put_optional_text(object, "fallback_class", card.fallback_class, true);
    object["fallback_used"] = card.fallback_used;
    put_optional_float(object, "vad_speech_pct", card.vad_speech_pct, true);
    put_optional_text(object, "no_speech_reason", card.no_speech_reason, true);
    put_optional_float(object, "avg_logprob", card.avg_logprob, true);
    put_list(object, "confidence_flags", card.confidence_flags,
        [](TranscriptionConfidenceFlag flag) { return Json(std::string(pipeline::as_str(flag))); }, true);
    object["sparkline"] = card.sparkline;
    put_optional_text(object, "commit_trigger", card.commit_trigger, true);
    put_optional_text(object, "display_status", card.display_status, true);
    put_optional_text(object, "engine_mode", card.engine_mode, false);
    put_optional_text(object, "fine_sparkline", card.fine_sparkline, false);
    put_optional_number(object, "fine_hop_ms", card.fine_hop_ms);
    put_optional_text(object, "energy_sparkline", card.energy_sparkline, false);
    put_optional_number(object, "energy_hop_ms", card.energy_hop_ms);
    put_list(object, "segments", card.segments, segment_value, false);
    put_list(object, "words", card.words, word_value, false);
    if (card.ledger)
        object["ledger"] = summary_value(*card.ledger);
    put_optional_text(object, "generated_at", card.generated_at, false);
    put_optional_text(object, "session_id", card.session_id, false);
    put_optional_number(object, "capture_epoch", card.capture_epoch);
    put_optional_text(object, "ledger_evidence", card.ledger_evidence, false);
    return object;
}

// ---- Reading ----

Result<LedgerOccurrenceSpan> span_from(Json const& value)
{
    static constexpr std::array<std::string_view, 4> names { "session_id", "capture_epoch", "sample_start", "sample_end" };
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
    static constexpr std::array<std::string_view, 3> names { "version", "digest", "occurrence" };
    auto f = TRY(FieldReader::of(value, "LedgerSerialFact", names));
    LedgerSerialFact out;
    out.version = TRY(f.get(0, integer<std::uint16_t>(names[0])));
    out.digest = TRY(f.get(1, text_of));
    out.occurrence = TRY(f.optional(2, span_from));
    return out;
}

Result<LedgerDecisionFact> decision_from(Json const& value)
{
    static constexpr std::array<std::string_view, 17> names { "ordinal", "receipt_id", "layer", "producer", "decision", "session_id",
        "capture_epoch", "sample_start", "sample_end", "request", "generation", "serials", "refusal", "refusal_silence",
        "refusal_distance_ms", "predecessor_ordinal", "clock_lie" };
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
    static constexpr std::array<std::string_view, 10> names { "scope", "receipt_id", "session_id", "capture_epoch", "sample_start",
        "sample_end", "sealed_occurrences", "serials", "vad_close_sample", "layer_trail_ordinals" };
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
    static constexpr std::array<std::string_view, 14> names { "diagnostics", "session_id", "capture_epoch", "sample_rate_hz",
        "speech_samples", "covered_samples", "observed_samples", "status", "unavailable_reason", "speech_producer", "availability",
        "max_uncovered_samples", "incomplete_threshold_samples", "uncovered_speech" };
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
    static constexpr std::array<std::string_view, 2> names { "samples", "silence" };
    auto f = TRY(FieldReader::of(value, "IslandSilence", names));
    energy::IslandSilence out;
    out.samples = TRY(f.get(0, integer<std::uint64_t>(names[0])));
    out.silence = TRY(f.get(1, ledger::json::value_of<ledger::SilenceUnderSpan>));
    return out;
}

Result<LedgerIslandFact> island_from(Json const& value)
{
    static constexpr std::array<std::string_view, 9> names { "sample_start", "sample_end", "onsets", "words", "inner_pauses",
        "first_word_start", "last_word_end", "silence_before", "silence_after" };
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
    static constexpr std::array<std::string_view, 9> names { "session_id", "capture_epoch", "sample_rate_hz", "observed_samples",
        "gap_ms", "onset_threshold_dbfs", "sound_floor_dbfs", "words_outside", "islands" };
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
    static constexpr std::array<std::string_view, 4> names { "status", "reason", "receipt_id", "scope" };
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
    static constexpr std::array<std::string_view, 11> names { "receipt_id", "provenance", "session_id", "capture_epoch", "sample_start",
        "sample_end", "source_revision", "revision", "source_seal_receipt", "sentence_break_before", "left_context_sha256" };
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
    static constexpr std::array<std::string_view, 9> names { "receipt_id", "session_id", "capture_epoch", "provenance",
        "source_revision", "revision", "source_seal_receipts", "source_occurrences", "capture_receipt_id" };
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
    static constexpr std::array<std::string_view, 7> names { "receipt_id", "session_id", "capture_epoch", "sample_start", "sample_end",
        "supersedes_seal", "producer" };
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
    static constexpr std::array<std::string_view, 11> names { "occurrences", "sealed", "refusals", "decisions", "seals", "coverage",
        "islands", "terminal", "shapings", "manual_revisions", "manual_edits" };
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
    static constexpr std::array<std::string_view, 4> names { "word", "sample_start", "sample_end", "pin" };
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
    static constexpr std::array<std::string_view, 25> names { "schema_version", "source", "engine", "mode", "fallback_class",
        "fallback_used", "vad_speech_pct", "no_speech_reason", "avg_logprob", "confidence_flags", "sparkline", "commit_trigger",
        "display_status", "engine_mode", "fine_sparkline", "fine_hop_ms", "energy_sparkline", "energy_hop_ms", "segments", "words",
        "ledger", "generated_at", "session_id", "capture_epoch", "ledger_evidence" };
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
