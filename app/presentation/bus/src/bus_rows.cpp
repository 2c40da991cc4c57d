#include <palavo/presentation/bus_rows.h>

#include <algorithm>
#include <span>

#include <palavo/acoustic_ledger/json_value.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/pipeline_contracts/transcript_json.h>
#include <palavo/presentation/bus_rows_json.h>
#include <palavo/presentation/record_fields.h>

namespace palavo::presentation {

namespace {

using receipt_json::RecordFields;
using receipt_json::UnknownKeys;
using receipt_json::read_record;
using row_json::Json;
using row_json::SortedJson;

constexpr std::array<std::string_view, 3> mode_names { "dictation", "agent", "assistive" };
constexpr std::array<std::string_view, 3> grain_names { "word", "phrase", "utterance" };
constexpr std::array<std::string_view, 6> delivery_names { "unattempted", "composer_pending", "sink_accepted", "retained",
    "copied_to_clipboard", "deferred_insert_armed" };
constexpr std::array<std::string_view, 6> phase_names { "listening", "finalizing", "formatted", "coverage_refused", "no_speech",
    "error" };
constexpr std::array<std::string_view, 8> end_reason_names { "completed", "coverage_refused", "coverage_refused_empty",
    "delivery_failed", "start_superseded", "start_failed", "transcription_failed", "chord_prefix" };

template<typename E, std::size_t N>
Result<E> variant_from(std::string_view text, std::array<std::string_view, N> const& names)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == text)
            return E(i);
    }
    std::string expected;
    for (auto name : names)
        expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", name);
    return err(ErrorKind::invalid_argument, "unknown variant `{}`, expected one of {}", text, expected);
}

constexpr std::array<std::string_view, 7> word_span_keys { "text", "session_id", "capture_epoch", "sample_start", "sample_end",
    "energy_db", "grain" };
constexpr std::array<std::string_view, 2> coverage_keys { "passed", "code" };

constexpr std::array<std::string_view, 28> clean_keys { "schema", "sequence", "session_id", "mode", "utterance_id", "emitted_at",
    "status", "sample_rate_hz", "capture_epoch", "sample_start", "sample_end", "audio_start_seconds", "audio_end_seconds", "text",
    "phase", "can_paste", "can_insert", "can_copy", "can_retranscribe", "can_format", "can_send_to_agent", "terminal", "segments",
    "words", "coverage", "pipeline_session_id", "end_reason", "source" };

// The last key is written only by the transport form, never to the bus.
constexpr std::array<std::string_view, 32> evidence_keys { "schema", "sequence", "emitted_at", "session_id", "mode",
    "reducer_revision", "reducer_action", "occurrence_session_id", "capture_epoch", "sample_start", "sample_end", "document_index",
    "label", "rendered_text", "delivery_text", "phase", "can_paste", "can_insert", "can_copy", "can_retranscribe", "can_format",
    "can_send_to_agent", "terminal", "lifecycle_terminal", "delivery", "audience", "acoustic_receipts",
    "document_revision_receipt", "seal_coverage", "comparison", "consultation_presentations", "uncertain_spans" };

// ---- Writing ----

template<typename J>
J object_of(std::size_t keys)
{
    J object = J::object();
    if constexpr (std::is_same_v<J, Json>)
        object.template get_ref<typename J::object_t&>().reserve(keys);
    return object;
}

template<typename J, typename T>
J optional_value(std::optional<T> const& value)
{
    return value ? J(*value) : J(nullptr);
}

template<typename J>
J optional_float(std::optional<float> const& value)
{
    return value ? J(ledger::json::float_value(*value)) : J(nullptr);
}

template<typename J>
void put_flags(J& object, std::span<std::string_view const> names, std::size_t first, ActionFlags const& flags)
{
    object[names[first]] = flags.can_paste;
    object[names[first + 1]] = flags.can_insert;
    object[names[first + 2]] = flags.can_copy;
    object[names[first + 3]] = flags.can_retranscribe;
    object[names[first + 4]] = flags.can_format;
    object[names[first + 5]] = flags.can_send_to_agent;
}

template<typename J>
J receipt_value(auto const& receipt)
{
    if constexpr (std::is_same_v<J, Json>)
        return receipt_json::to_value(receipt);
    else
        return receipt_json::to_sorted_value(receipt);
}

template<typename J, typename T>
J receipt_list(std::vector<T> const& receipts)
{
    J list = J::array();
    for (auto const& receipt : receipts)
        list.push_back(receipt_value<J>(receipt));
    return list;
}

template<typename J>
J build(TranscriptWordSpan const& span)
{
    static constexpr auto const& names = word_span_keys;
    J object = object_of<J>(names.size());
    object[names[0]] = span.text;
    object[names[1]] = span.session_id;
    object[names[2]] = span.capture_epoch;
    object[names[3]] = span.sample_start;
    object[names[4]] = span.sample_end;
    if (span.energy_db)
        object[names[5]] = J(ledger::json::float_value(*span.energy_db));
    if (span.grain != TranscriptWordGrain::Word)
        object[names[6]] = as_str(span.grain);
    return object;
}

template<typename J>
J build(CleanTranscriptEvent const& row)
{
    static constexpr auto const& names = clean_keys;
    J object = object_of<J>(names.size());
    object[names[0]] = row.schema;
    object[names[1]] = row.sequence;
    object[names[2]] = row.session_id;
    object[names[3]] = as_str(row.mode);
    object[names[4]] = optional_value<J>(row.utterance_id);
    object[names[5]] = row.emitted_at;
    object[names[6]] = row.status;
    object[names[7]] = optional_value<J>(row.sample_rate_hz);
    object[names[8]] = optional_value<J>(row.capture_epoch);
    object[names[9]] = optional_value<J>(row.sample_start);
    object[names[10]] = optional_value<J>(row.sample_end);
    object[names[11]] = optional_float<J>(row.audio_start_seconds);
    object[names[12]] = optional_float<J>(row.audio_end_seconds);
    object[names[13]] = row.text;
    object[names[14]] = as_str(row.phase);
    put_flags(object, names, 15, row.flags);
    object[names[21]] = row.terminal;
    if (!row.segments.empty()) {
        J segments = J::array();
        for (auto const& segment : row.segments)
            segments.push_back(J(pipeline::to_value(segment)));
        object[names[22]] = std::move(segments);
    }
    if (!row.words.empty()) {
        J words = J::array();
        for (auto const& word : row.words)
            words.push_back(build<J>(word));
        object[names[23]] = std::move(words);
    }
    if (row.coverage) {
        J coverage = object_of<J>(coverage_keys.size());
        coverage[coverage_keys[0]] = row.coverage->passed;
        coverage[coverage_keys[1]] = row.coverage->code;
        object[names[24]] = std::move(coverage);
    }
    if (row.pipeline_session_id)
        object[names[25]] = *row.pipeline_session_id;
    if (row.end_reason)
        object[names[26]] = as_str(*row.end_reason);
    if (row.source)
        object[names[27]] = *row.source;
    return object;
}

template<typename J>
J build(TranscriptBusEvidenceEvent const& row)
{
    static constexpr auto const& names = evidence_keys;
    J object = object_of<J>(names.size() + 2);
    object[names[0]] = row.schema;
    object[names[1]] = row.sequence;
    object[names[2]] = row.emitted_at;
    object[names[3]] = row.session_id;
    object[names[4]] = as_str(row.mode);
    object[names[5]] = row.reducer_revision;
    object[names[6]] = row.reducer_action;
    object[names[7]] = row.occurrence_session_id;
    object[names[8]] = row.capture_epoch;
    object[names[9]] = row.sample_start;
    object[names[10]] = row.sample_end;
    object[names[11]] = row.document_index;
    object[names[12]] = row.label;
    object[names[13]] = row.rendered_text;
    if (row.delivery_text)
        object[names[14]] = *row.delivery_text;
    object[names[15]] = as_str(row.phase);
    put_flags(object, names, 16, row.flags);
    object[names[22]] = row.terminal;
    object[names[23]] = row.lifecycle_terminal;
    object[names[24]] = as_str(row.delivery);
    if (row.audience)
        object[names[25]] = *row.audience;
    object[names[26]] = receipt_list<J>(row.acoustic_receipts);
    if (row.document_revision_receipt)
        object[names[27]] = J(ledger::json::to_value(*row.document_revision_receipt));
    if (row.seal_coverage)
        object[names[28]] = receipt_value<J>(*row.seal_coverage);
    if (row.comparison)
        object[names[29]] = receipt_value<J>(*row.comparison);
    if (!row.consultation_presentations.empty())
        object[names[30]] = receipt_list<J>(row.consultation_presentations);
    return object;
}

Json occurrence_value(DurableOccurrence const& occurrence)
{
    static constexpr auto const& names = durable_occurrence_keys;
    Json object = object_of<Json>(names.size());
    object[names[0]] = occurrence.sequence;
    object[names[1]] = occurrence.emitted_at;
    object[names[2]] = occurrence.occurrence_session_id;
    object[names[3]] = occurrence.capture_epoch;
    object[names[4]] = occurrence.sample_start;
    object[names[5]] = occurrence.sample_end;
    object[names[6]] = occurrence.document_index;
    object[names[7]] = occurrence.label;
    object[names[8]] = receipt_list<Json>(occurrence.acoustic_receipts);
    return object;
}

// ---- Reading ----

template<typename E, std::size_t N, std::size_t K>
Result<E> variant_field(RecordFields<K> const& fields, std::size_t index, std::array<std::string_view, N> const& names, E fallback)
{
    auto const* value = fields.find(index);
    if (!value)
        return fallback;
    auto text = TRY(fields.text(index));
    return with_context(variant_from<E>(text, names), std::string(fields.key(index)));
}

template<std::size_t K>
Result<std::optional<float>> optional_float_field(RecordFields<K> const& fields, std::size_t index)
{
    auto const* value = fields.find(index);
    if (!value || value->is_null())
        return std::optional<float> {};
    return std::optional<float>(TRY(::palavo::json::f32_of(*value, fields.key(index))));
}

template<std::size_t K>
Result<ActionFlags> flags_of(RecordFields<K> const& fields, std::size_t first)
{
    ActionFlags flags;
    flags.can_paste = TRY(fields.boolean_or_false(first));
    flags.can_insert = TRY(fields.boolean_or_false(first + 1));
    flags.can_copy = TRY(fields.boolean_or_false(first + 2));
    flags.can_retranscribe = TRY(fields.boolean_or_false(first + 3));
    flags.can_format = TRY(fields.boolean_or_false(first + 4));
    flags.can_send_to_agent = TRY(fields.boolean_or_false(first + 5));
    return flags;
}

Result<TranscriptWordSpan> word_span_from(Json const& value)
{
    return read_record<TranscriptWordSpan>(value, "TranscriptWordSpan", word_span_keys, UnknownKeys::skip,
        [](RecordFields<7> const& f) -> Result<TranscriptWordSpan> {
            TranscriptWordSpan span;
            span.text = TRY(f.text(0));
            span.session_id = TRY(f.text(1));
            span.capture_epoch = TRY(f.integer<std::uint64_t>(2, "u64"));
            span.sample_start = TRY(f.integer<std::uint64_t>(3, "u64"));
            span.sample_end = TRY(f.integer<std::uint64_t>(4, "u64"));
            span.energy_db = TRY(optional_float_field(f, 5));
            span.grain = TRY(variant_field(f, 6, grain_names, TranscriptWordGrain::Word));
            return span;
        });
}

Result<TranscriptCoverageReceipt> coverage_from(Json const& value)
{
    return read_record<TranscriptCoverageReceipt>(value, "TranscriptCoverageReceipt", coverage_keys, UnknownKeys::skip,
        [](RecordFields<2> const& f) -> Result<TranscriptCoverageReceipt> {
            auto const* passed = TRY(f.required(0));
            if (!passed->is_boolean())
                return ::palavo::json::invalid_type(*passed, "a boolean for `passed`");
            auto code = TRY(f.text(1));
            return TranscriptCoverageReceipt { passed->get<bool>(), std::move(code) };
        });
}

template<typename T, std::size_t K, typename Read>
Result<std::vector<T>> list_field(RecordFields<K> const& fields, std::size_t index, Read read)
{
    auto const* value = fields.find(index);
    if (!value)
        return std::vector<T> {};
    if (!value->is_array())
        return ::palavo::json::invalid_type(*value, fmt::format("a sequence for `{}`", fields.key(index)));
    std::vector<T> out;
    out.reserve(value->size());
    for (std::size_t i = 0; i < value->size(); ++i)
        out.push_back(TRY_CONTEXT(read((*value)[i]), "{}[{}]", fields.key(index), i));
    return out;
}

std::unexpected<Error> storage_error(std::string detail)
{
    return err(Error(std::move(detail), ErrorKind::corrupt).context(std::string(bus_storage_error)));
}

} // namespace

std::string_view as_str(TranscriptMode mode) { return mode_names[std::size_t(mode)]; }
std::string_view as_str(TranscriptWordGrain grain) { return grain_names[std::size_t(grain)]; }
std::string_view as_str(TranscriptDelivery delivery) { return delivery_names[std::size_t(delivery)]; }

Result<TranscriptMode> transcript_mode_from(std::string_view text) { return variant_from<TranscriptMode>(text, mode_names); }
Result<TranscriptWordGrain> transcript_word_grain_from(std::string_view text)
{
    return variant_from<TranscriptWordGrain>(text, grain_names);
}
Result<TranscriptDelivery> transcript_delivery_from(std::string_view text)
{
    return variant_from<TranscriptDelivery>(text, delivery_names);
}
Result<TranscriptProjectionPhase> projection_phase_from(std::string_view text)
{
    return variant_from<TranscriptProjectionPhase>(text, phase_names);
}
Result<TranscriptSessionEndReason> session_end_reason_from(std::string_view text)
{
    return variant_from<TranscriptSessionEndReason>(text, end_reason_names);
}

ActionFlags projection_availability(TranscriptSession const& session, bool has_text, bool suppressed, bool retranscribable)
{
    if (suppressed)
        return ActionFlags { .can_copy = has_text };
    return ActionFlags {
        .can_paste = has_text && session.paste_target && !session.paste_blocked && !session.channel_capture,
        .can_insert = has_text && !session.channel_capture,
        .can_copy = has_text,
        .can_retranscribe = retranscribable,
        .can_format = has_text,
        .can_send_to_agent = has_text && !session.channel_capture,
    };
}

std::string_view reducer_action_name(ReducerAction const& action)
{
    struct Names {
        std::string_view operator()(action::ApplyLedgerDecision const&) const { return "apply_ledger_decision"; }
        std::string_view operator()(action::RecordLedgerSeal const& seal) const
        {
            return seal.terminal ? "record_ledger_terminal_seal" : "record_ledger_seal";
        }
        std::string_view operator()(action::RecordSealCoverage const&) const { return "seal_coverage"; }
        std::string_view operator()(action::ApplyManualEdit const&) const { return "apply_manual_edit"; }
        std::string_view operator()(action::ApplyUserRevision const&) const { return "apply_manual_edit"; }
        std::string_view operator()(action::ApplyConsultationPresentation const&) const { return "apply_consultation_presentation"; }
        std::string_view operator()(action::ApplyIncrementalShaping const&) const { return "apply_incremental_shaping"; }
        std::string_view operator()(action::RecordContextMarker const&) const { return "record_context_marker"; }
        std::string_view operator()(action::ApplyDirectTranscript const&) const { return "apply_direct_transcript"; }
    };
    return std::visit(Names {}, action);
}

std::string CleanTranscriptEvent::to_json() const { return ledger::json::dump(build<Json>(*this), ledger::JsonStyle::compact); }
std::string TranscriptBusEvidenceEvent::to_json() const
{
    return ledger::json::dump(build<Json>(*this), ledger::JsonStyle::compact);
}
std::string TranscriptBusEvidenceEvent::to_transport_json() const
{
    auto object = build<Json>(*this);
    if (!uncertain_spans.empty()) {
        Json spans = Json::array();
        for (auto const& span : uncertain_spans)
            spans.push_back(ledger::json::to_value(span));
        object[evidence_keys[31]] = std::move(spans);
    }
    return ledger::json::dump(object, ledger::JsonStyle::compact);
}
std::string DurableRevision::to_json() const { return ledger::json::dump(row_json::to_value(*this), ledger::JsonStyle::compact); }

Result<CleanTranscriptEvent> CleanTranscriptEvent::from_json(std::string_view text)
{
    return row_json::clean_event_from(TRY(ledger::json::parse_strict(text)));
}

Result<TranscriptBusEvidenceEvent> TranscriptBusEvidenceEvent::from_json(std::string_view text)
{
    return row_json::evidence_event_from(TRY(ledger::json::parse_strict(text)));
}

DurableOccurrence DurableOccurrence::from(TranscriptBusEvidenceEvent const& row)
{
    return { row.sequence, row.emitted_at, row.occurrence_session_id, row.capture_epoch, row.sample_start, row.sample_end,
        row.document_index, row.label, row.acoustic_receipts };
}

std::optional<DurableRevision> DurableRevision::of(std::span<TranscriptBusEvidenceEvent const> rows)
{
    if (rows.empty())
        return std::nullopt;
    DurableRevision revision { rows.front(), {} };
    revision.occurrence_rows.reserve(rows.size() - 1);
    for (auto const& row : rows.subspan(1))
        revision.occurrence_rows.push_back(DurableOccurrence::from(row));
    return revision;
}

Result<std::vector<std::string>> expand_shared_revision(std::string_view row)
{
    auto rows = TRY(row_json::expand_shared_revision(TRY(ledger::json::parse_strict(row))));
    std::vector<std::string> out;
    out.reserve(rows.size());
    for (auto const& value : rows)
        out.push_back(ledger::json::dump(value, ledger::JsonStyle::compact));
    return out;
}

namespace row_json {

Json to_value(CleanTranscriptEvent const& row) { return build<Json>(row); }
Json to_value(TranscriptBusEvidenceEvent const& row) { return build<Json>(row); }
SortedJson to_sorted_value(CleanTranscriptEvent const& row) { return build<SortedJson>(row); }
SortedJson to_sorted_value(TranscriptBusEvidenceEvent const& row) { return build<SortedJson>(row); }

Json to_value(DurableRevision const& revision)
{
    auto object = build<Json>(revision.head);
    object["persistence_encoding"] = shared_revision_encoding;
    Json rows = Json::array();
    for (auto const& occurrence : revision.occurrence_rows)
        rows.push_back(occurrence_value(occurrence));
    object["occurrence_rows"] = std::move(rows);
    return object;
}

Result<CleanTranscriptEvent> clean_event_from(Json const& value)
{
    return read_record<CleanTranscriptEvent>(value, "CleanTranscriptEvent", clean_keys, UnknownKeys::skip,
        [](RecordFields<28> const& f) -> Result<CleanTranscriptEvent> {
            CleanTranscriptEvent row;
            row.schema = TRY(f.text(0));
            row.sequence = TRY(f.integer<std::uint64_t>(1, "u64"));
            row.session_id = TRY(f.text(2));
            TRY(f.required(3));
            row.mode = TRY(variant_field(f, 3, mode_names, TranscriptMode::Dictation));
            row.utterance_id = TRY(f.optional_integer<std::uint64_t>(4, "u64"));
            row.emitted_at = TRY(f.text(5));
            row.status = TRY(f.text(6));
            row.sample_rate_hz = TRY(f.optional_integer<std::uint32_t>(7, "u32"));
            row.capture_epoch = TRY(f.optional_integer<std::uint64_t>(8, "u64"));
            row.sample_start = TRY(f.optional_integer<std::uint64_t>(9, "u64"));
            row.sample_end = TRY(f.optional_integer<std::uint64_t>(10, "u64"));
            row.audio_start_seconds = TRY(optional_float_field(f, 11));
            row.audio_end_seconds = TRY(optional_float_field(f, 12));
            row.text = TRY(f.text_or_empty(13));
            row.phase = TRY(variant_field(f, 14, phase_names, TranscriptProjectionPhase::Listening));
            row.flags = TRY(flags_of(f, 15));
            row.terminal = TRY(f.boolean_or_false(21));
            row.segments = TRY(list_field<pipeline::TranscriptSegment>(f, 22,
                [](Json const& segment) { return pipeline::transcript_segment_from_json(segment.dump()); }));
            row.words = TRY(list_field<TranscriptWordSpan>(f, 23, word_span_from));
            if (auto const* coverage = f.find(24); coverage && !coverage->is_null())
                row.coverage = TRY_CONTEXT(coverage_from(*coverage), "coverage");
            row.pipeline_session_id = TRY(f.optional_text(25));
            if (auto reason = TRY(f.optional_text(26)))
                row.end_reason = TRY_CONTEXT(session_end_reason_from(*reason), "end_reason");
            row.source = TRY(f.optional_text(27));
            return row;
        });
}

Result<TranscriptBusEvidenceEvent> evidence_event_from(Json const& value)
{
    return read_record<TranscriptBusEvidenceEvent>(value, "TranscriptBusEvidenceEvent", evidence_keys, UnknownKeys::skip,
        [](RecordFields<32> const& f) -> Result<TranscriptBusEvidenceEvent> {
            TranscriptBusEvidenceEvent row;
            row.schema = TRY(f.text(0));
            // One rule for what an evidence row is, shared with the expander
            // and the history: its exact schema.
            if (row.schema != transcript_evidence_schema)
                return err(ErrorKind::invalid_argument, "schema `{}` is not `{}`", log::escaped(row.schema), transcript_evidence_schema);
            row.sequence = TRY(f.integer<std::uint64_t>(1, "u64"));
            row.emitted_at = TRY(f.text(2));
            row.session_id = TRY(f.text(3));
            TRY(f.required(4));
            row.mode = TRY(variant_field(f, 4, mode_names, TranscriptMode::Dictation));
            row.reducer_revision = TRY(f.integer<std::uint64_t>(5, "u64"));
            row.reducer_action = TRY(f.text(6));
            row.occurrence_session_id = TRY(f.text(7));
            row.capture_epoch = TRY(f.integer<std::uint64_t>(8, "u64"));
            row.sample_start = TRY(f.integer<std::uint64_t>(9, "u64"));
            row.sample_end = TRY(f.integer<std::uint64_t>(10, "u64"));
            row.document_index = TRY(f.integer<std::uint64_t>(11, "u64"));
            row.label = TRY(f.text(12));
            row.rendered_text = TRY(f.text(13));
            row.delivery_text = TRY(f.optional_text(14));
            row.phase = TRY(variant_field(f, 15, phase_names, TranscriptProjectionPhase::Listening));
            row.flags = TRY(flags_of(f, 16));
            row.terminal = TRY(f.boolean_or_false(22));
            row.lifecycle_terminal = TRY(f.boolean_or_false(23));
            row.delivery = TRY(variant_field(f, 24, delivery_names, TranscriptDelivery::Unattempted));
            row.audience = TRY(f.optional_text(25));
            row.acoustic_receipts = TRY(f.records<ProjectedAcousticReceipt>(26));
            if (auto const* receipt = f.find(27); receipt && !receipt->is_null())
                row.document_revision_receipt = TRY_CONTEXT(
                    ledger::json::from_value<ledger::ManualDocumentRevisionReceipt>(*receipt), "document_revision_receipt");
            if (auto const* coverage = f.find(28); coverage && !coverage->is_null())
                row.seal_coverage = TRY(f.record<ProjectedSealCoverageReceipt>(28));
            if (auto const* comparison = f.find(29); comparison && !comparison->is_null())
                row.comparison = TRY(f.record<ProjectedTranscriptComparisonReceipt>(29));
            if (f.find(30))
                row.consultation_presentations = TRY(f.records<ProjectedConsultationPresentation>(30));
            row.uncertain_spans = TRY(list_field<ledger::UncertainSpan>(f, 31,
                [](Json const& span) { return ledger::json::from_value<ledger::UncertainSpan>(span); }));
            return row;
        });
}

Result<std::vector<Json>> expand_shared_revision(Json row)
{
    auto const* encoding = row.is_object() && row.contains("persistence_encoding") ? &row.at("persistence_encoding") : nullptr;
    if (!encoding || !encoding->is_string())
        return std::vector<Json> { std::move(row) };
    if (encoding->get_ref<std::string const&>() != shared_revision_encoding)
        return storage_error(fmt::format("unknown persistence encoding `{}`", encoding->get_ref<std::string const&>()));
    auto schema = row.find("schema");
    if (schema == row.end() || !schema->is_string() || schema->get_ref<std::string const&>() != transcript_evidence_schema)
        return storage_error("a shared revision that is not an evidence row");
    auto rows_it = row.find("occurrence_rows");
    if (rows_it == row.end() || !rows_it->is_array())
        return storage_error("a shared revision without its occurrence rows");
    Json occurrences = std::move(*rows_it);
    row.erase("occurrence_rows");
    row.erase("persistence_encoding");
    for (std::size_t i = 0; i < occurrences.size(); ++i) {
        auto const& occurrence = occurrences[i];
        if (!occurrence.is_object() || occurrence.size() != durable_occurrence_keys.size())
            return storage_error(fmt::format("occurrence row {} is not an object of exactly nine keys", i));
        for (auto key : durable_occurrence_keys) {
            auto it = occurrence.find(key);
            bool const text = key == "emitted_at" || key == "occurrence_session_id" || key == "label";
            bool const ok = it != occurrence.end()
                && (key == "acoustic_receipts" ? it->is_array() : text ? it->is_string() : it->is_number_unsigned());
            if (!ok)
                return storage_error(fmt::format("occurrence row {} has no valid `{}`", i, key));
        }
    }
    // Every occurrence copies the head row, so a line of many occurrences and
    // a long head expands quadratically: past a bound the row is damage.
    auto const head_bytes = std::uint64_t(row.dump().size());
    std::uint64_t occurrence_bytes = 0;
    for (auto const& occurrence : occurrences)
        occurrence_bytes += occurrence.dump().size();
    auto const line_bytes = head_bytes + occurrence_bytes;
    auto const expanded_bytes = head_bytes * (occurrences.size() + 1) + occurrence_bytes;
    if (expanded_bytes > std::max(shared_revision_expansion_factor * line_bytes, shared_revision_expansion_floor))
        return storage_error(fmt::format("a shared revision of {} bytes would expand to {} bytes", line_bytes, expanded_bytes));
    std::vector<Json> out;
    out.reserve(occurrences.size() + 1);
    out.push_back(row);
    for (auto& occurrence : occurrences) {
        Json merged = row;
        for (auto key : durable_occurrence_keys)
            merged[std::string(key)] = std::move(occurrence.at(key));
        out.push_back(std::move(merged));
    }
    return out;
}

} // namespace row_json

} // namespace palavo::presentation
