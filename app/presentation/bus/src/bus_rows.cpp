/*
 * Converts transcript rows between their structs and JSON. One field list per row type drives both
 * reading and writing, with small codecs for enumerations, receipts and segments; the to_json(),
 * from_json() and row_json functions are thin layers over it. A revision of many occurrences is
 * stored as one shared row: DurableRevision::of() splits the rows into a full head and short
 * occurrence rows, to_value() writes them as one object, and expand_shared_revision() turns that
 * object back into full rows. Damaged shared rows are reported as storage errors, while the field
 * readers return their own errors.
 */
#include <palavo/presentation/bus_rows.h>

#include <algorithm>
#include <span>

#include <palavo/acoustic_ledger/json_value.h>
#include <palavo/base/json_record.h>
#include <palavo/base/log.h>
#include <palavo/pipeline_contracts/transcript_json.h>
#include <palavo/presentation/action_flag_fields.h>
#include <palavo/presentation/bus_rows_json.h>

namespace palavo::presentation {

namespace {

// The position in each of these arrays is the numeric value of the enumerator, in both directions:
// "agent" at index 1 is read as TranscriptMode(1) and written from it. A new enumerator needs its
// name at the same position, since as_str() indexes without a bounds check.
constexpr std::array<std::string_view, 3> mode_names { "dictation", "agent", "assistive" };
constexpr std::array<std::string_view, 3> grain_names { "word", "phrase", "utterance" };
constexpr std::array<std::string_view, 6> delivery_names { "unattempted", "composer_pending", "sink_accepted", "retained",
    "copied_to_clipboard", "deferred_insert_armed" };

template<typename E, std::size_t N>
Result<E> variant_from(std::string_view text, std::array<std::string_view, N> const& names)
{
    return E(TRY(::palavo::json::name_index(text, names)));
}

} // namespace

} // namespace palavo::presentation

namespace palavo::json {

using presentation::ActionFlags;
using presentation::CleanTranscriptEvent;
using presentation::DurableOccurrence;
using presentation::TranscriptBusEvidenceEvent;
using presentation::TranscriptCoverageReceipt;
using presentation::TranscriptWordGrain;
using presentation::TranscriptWordSpan;

namespace {

// Rows are read often and name each field in their own errors; unknown keys are skipped.
constexpr FieldPolicy row_fields { .array_form = false, .index_once = true, .errors = FieldPolicy::Errors::in_text };

// A field-less enumeration as the name of its value: a wrong type names the
// field, an unknown name has the key before it.
template<typename E>
struct Variant {
    static constexpr bool names_field = true;
    std::span<std::string_view const> names;

    Result<E> read(Json const& value, std::string_view field) const
    {
        auto text = TRY(text_for(value, field));
        // name_index() sees only the text, so the field name is added to its error here.
        return E(TRY(with_context(name_index(text, names), std::string(field))));
    }
    void write(auto& out, E value) const { out.string(names[std::size_t(value)]); }
};

constexpr Variant<presentation::TranscriptMode> mode { presentation::mode_names };
constexpr Variant<presentation::TranscriptProjectionPhase> phase { presentation::projection_phase_names };
constexpr Variant<presentation::TranscriptDelivery> delivery { presentation::delivery_names };
constexpr Variant<presentation::TranscriptSessionEndReason> end_reason { presentation::session_end_reason_names };

// A word is the grain a span has unless it says otherwise.
struct Grain : Variant<TranscriptWordGrain> {
    // Such a span is written without the key, while `phrase` and `utterance` spans carry it.
    bool omits(TranscriptWordGrain grain) const { return grain == TranscriptWordGrain::Word; }
};

// One rule for what an evidence row is, shared with the expander and the
// history: its exact schema.
struct EvidenceSchema {
    static constexpr bool names_field = true;
    Result<std::string> read(Json const& value, std::string_view field) const
    {
        auto schema = TRY(text_for(value, field));
        // The schema is checked on reading only; write() puts out whatever the record holds. The
        // text comes from the row, so it is escaped before it goes into the message.
        if (schema != presentation::transcript_evidence_schema)
            return err(ErrorKind::invalid_argument, "schema `{}` is not `{}`", log::escaped(schema),
                presentation::transcript_evidence_schema);
        return schema;
    }
    void write(auto& out, std::string const& schema) const { out.string(schema); }
};

struct Segment {
    Result<pipeline::TranscriptSegment> read(Json const& value, std::string_view) const
    {
        // The segment parser takes text, so the value that was already parsed is dumped and parsed
        // a second time.
        return pipeline::transcript_segment_from_json(value.dump());
    }
    void write(auto& out, pipeline::TranscriptSegment const& segment) const { out.value(pipeline::to_value(segment)); }
};

// A projected receipt, by the receipts' own codec, in the key order of the row.
template<typename T>
struct Receipt {
    Result<T> read(Json const& value, std::string_view) const { return presentation::receipt_json::from_value<T>(value); }
    void write(auto& out, T const& receipt) const
    {
        // The choice is made at compile time from the value type of the writer: nlohmann::json
        // keeps object keys sorted, so a nested receipt has to be built in the same type. The
        // reference must be stripped first, because `out` is an `auto&` and a reference type has
        // no nested value_type.
        if constexpr (std::is_same_v<typename std::remove_cvref_t<decltype(out)>::value_type, nlohmann::json>)
            out.value(presentation::receipt_json::to_sorted_value(receipt));
        else
            out.value(presentation::receipt_json::to_value(receipt));
    }
};

// The uncertain words reach the GUI process with the transport form only; the bus never holds them.
struct TransportOnly : ListOf<ledger::json::RecordValue<ledger::UncertainSpan>> {
    // This concerns writing only. The inherited reader still takes the spans from a row that has
    // them, and to_transport_json() adds them by hand after the record is written.
    bool omits(std::vector<ledger::UncertainSpan> const&) const { return true; }
};

} // namespace

PALAVO_JSON_RECORD(TranscriptWordSpan, row_fields, text, session_id, capture_epoch, sample_start, sample_end,
    (energy_db, Presence::omit_empty), (grain, Grain { { presentation::grain_names } }, Presence::defaulted))

PALAVO_JSON_RECORD(TranscriptCoverageReceipt, row_fields, passed, code)

template<>
struct Described<CleanTranscriptEvent> {
    static constexpr std::string_view name = "CleanTranscriptEvent";
    static constexpr FieldPolicy policy = row_fields;
    // `record` is generic so that the same list can serve a const record being written and a
    // mutable one being read. A field added here therefore changes both directions at once, and
    // one without a Presence is expected in every row, older ones included.
    static constexpr auto fields = [](auto& field, auto& record) {
        PALAVO_JSON_MEMBERS(schema, sequence, session_id, (mode, mode), utterance_id, emitted_at, status, sample_rate_hz,
            capture_epoch, sample_start, sample_end, audio_start_seconds, audio_end_seconds, (text, Presence::defaulted),
            (phase, phase, Presence::defaulted))
        presentation::action_flag_fields(field, record.flags);
        PALAVO_JSON_MEMBERS((terminal, Presence::defaulted), (segments, ListOf<Segment> {}, Presence::omit_empty),
            (words, Presence::omit_empty), (coverage, Presence::omit_empty), (pipeline_session_id, Presence::omit_empty),
            (end_reason, end_reason, Presence::omit_empty), (source, Presence::omit_empty))
    };
};

template<>
struct Described<TranscriptBusEvidenceEvent> {
    static constexpr std::string_view name = "TranscriptBusEvidenceEvent";
    static constexpr FieldPolicy policy = row_fields;
    static constexpr auto fields = [](auto& field, auto& record) {
        // Unlike the schema of a clean event, which is read as plain text, this one has to match
        // exactly, so a row of another kind fails here.
        PALAVO_JSON_MEMBERS((schema, EvidenceSchema {}), sequence, emitted_at, session_id, (mode, mode), reducer_revision,
            reducer_action, occurrence_session_id, capture_epoch, sample_start, sample_end, document_index, label, rendered_text,
            (delivery_text, Presence::omit_empty), (phase, phase, Presence::defaulted))
        presentation::action_flag_fields(field, record.flags);
        PALAVO_JSON_MEMBERS((terminal, Presence::defaulted), (lifecycle_terminal, Presence::defaulted),
            (delivery, delivery, Presence::defaulted), (audience, Presence::omit_empty),
            (acoustic_receipts, ListOf<Receipt<presentation::ProjectedAcousticReceipt>> {}),
            (document_revision_receipt, ledger::json::RecordValue<ledger::ManualDocumentRevisionReceipt> {}, Presence::omit_empty),
            (seal_coverage, Receipt<presentation::ProjectedSealCoverageReceipt> {}, Presence::omit_empty),
            (comparison, Receipt<presentation::ProjectedTranscriptComparisonReceipt> {}, Presence::omit_empty),
            (consultation_presentations, ListOf<Receipt<presentation::ProjectedConsultationPresentation>> {}, Presence::omit_empty),
            (uncertain_spans, TransportOnly {}, Presence::omit_empty))
    };
};

// The keys are those the expander checks (`durable_occurrence_keys`).
PALAVO_JSON_RECORD(DurableOccurrence, row_fields, sequence, emitted_at, occurrence_session_id, capture_epoch, sample_start,
    sample_end, document_index, label, (acoustic_receipts, ListOf<Receipt<presentation::ProjectedAcousticReceipt>> {}))

} // namespace palavo::json

namespace palavo::presentation {

namespace {

using row_json::Json;

std::unexpected<Error> storage_error(std::string detail)
{
    return err(Error(std::move(detail), ErrorKind::corrupt).context(std::string(bus_storage_error)));
}

} // namespace

// These three views point to static names and stay valid after the value is gone.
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
    return variant_from<TranscriptProjectionPhase>(text, projection_phase_names);
}
Result<TranscriptSessionEndReason> session_end_reason_from(std::string_view text)
{
    return variant_from<TranscriptSessionEndReason>(text, session_end_reason_names);
}

// Decides which actions a projection offers. With text during a channel capture, copy and format
// stay on while paste, insert and send to agent are off. Without text, only can_retranscribe can
// be true, since it comes straight from the argument. Paste also needs a target that is not
// blocked.
ActionFlags projection_availability(TranscriptSession const& session, bool has_text, bool suppressed, bool retranscribable)
{
    // Suppression wins over everything else: `retranscribable` is ignored, and the flags not named
    // here keep their default values.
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

// std::visit needs an overload for each alternative, so a new action without a name does not
// compile. The names cannot be mapped back to a type, because a manual edit and a user revision
// share one.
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

std::string CleanTranscriptEvent::to_json() const
{
    return ledger::json::dump(json::write_record(*this), ledger::JsonStyle::compact);
}
std::string TranscriptBusEvidenceEvent::to_json() const
{
    return ledger::json::dump(json::write_record(*this), ledger::JsonStyle::compact);
}
// The normal record leaves the uncertain spans out, so they are added to the finished object.
// Without spans the text is the same as that of to_json().
std::string TranscriptBusEvidenceEvent::to_transport_json() const
{
    auto object = json::write_record(*this);
    if (!uncertain_spans.empty()) {
        Json spans = Json::array();
        for (auto const& span : uncertain_spans)
            spans.push_back(ledger::json::to_value(span));
        object["uncertain_spans"] = std::move(spans);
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

// Three rows become a full head and two occurrence rows; no rows give no revision. Only the nine
// occurrence fields of the later rows are kept, and expansion takes the rest from the head. The
// caller must therefore pass rows that agree in all other fields, as nothing here compares them.
std::optional<DurableRevision> DurableRevision::of(std::vector<TranscriptBusEvidenceEvent> rows)
{
    if (rows.empty())
        return std::nullopt;
    DurableRevision revision { std::move(rows.front()), {} };
    revision.occurrence_rows.reserve(rows.size() - 1);
    for (auto& row : std::span(rows).subspan(1))
        revision.occurrence_rows.push_back(DurableOccurrence { std::move(row) });
    return revision;
}

// The text form of the row_json function: a line that is not a shared revision comes back as a
// single string, in compact form.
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

Json to_value(CleanTranscriptEvent const& row) { return json::write_record(row); }
Json to_value(TranscriptBusEvidenceEvent const& row) { return json::write_record(row); }
SortedJson to_sorted_value(CleanTranscriptEvent const& row) { return json::write_sorted_record(row); }
SortedJson to_sorted_value(TranscriptBusEvidenceEvent const& row) { return json::write_sorted_record(row); }

// The head is written as a normal evidence row with two extra keys, which expand_shared_revision()
// checks and removes again.
Json to_value(DurableRevision const& revision)
{
    auto object = json::write_record(revision.head);
    object["persistence_encoding"] = shared_revision_encoding;
    Json rows = Json::array();
    for (auto const& occurrence : revision.occurrence_rows)
        rows.push_back(json::write_record(occurrence));
    object["occurrence_rows"] = std::move(rows);
    return object;
}

Result<CleanTranscriptEvent> clean_event_from(Json const& value) { return json::read_record<CleanTranscriptEvent>(value); }

Result<TranscriptBusEvidenceEvent> evidence_event_from(Json const& value)
{
    return json::read_record<TranscriptBusEvidenceEvent>(value);
}

// Returns the head first and then one full row per occurrence in stored order, so two occurrences
// give three rows. The whole object is checked before a row is built, and an error returns none of
// them.
Result<std::vector<Json>> expand_shared_revision(Json row)
{
    auto const* encoding = row.is_object() && row.contains("persistence_encoding") ? &row.at("persistence_encoding") : nullptr;
    // A row without the key, or with a value that is not a string, is passed on unchanged as the
    // only result. An unknown name is an error instead, since the row could not be expanded
    // correctly.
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
    // The array is moved out before the erase, which would destroy it and invalidate `rows_it`.
    // With both keys gone, `row` is the plain head and can serve as the template for each
    // occurrence.
    Json occurrences = std::move(*rows_it);
    row.erase("occurrence_rows");
    row.erase("persistence_encoding");
    for (std::size_t i = 0; i < occurrences.size(); ++i) {
        auto const& occurrence = occurrences[i];
        // The exact size together with the search for each key below rules out foreign keys, which
        // the merge would otherwise drop without a word.
        if (!occurrence.is_object() || occurrence.size() != durable_occurrence_keys.size())
            return storage_error(fmt::format("occurrence row {} is not an object of exactly nine keys", i));
        for (auto key : durable_occurrence_keys) {
            auto it = occurrence.find(key);
            bool const text = key == "emitted_at" || key == "occurrence_session_id" || key == "label";
            // Three kinds of value are accepted: an array for the receipts, strings for the three
            // text keys, and unsigned integers for the others, so a negative or fractional sample
            // position is refused.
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
    // A head of 1000 bytes with nine occurrences of 200 bytes makes a line of 2800 bytes and
    // expands to 1000 * 10 + 1800 = 11800. Each copy counts the whole head, although nine of its
    // values are replaced, so this is an estimate on the high side.
    auto const expanded_bytes = head_bytes * (occurrences.size() + 1) + occurrence_bytes;
    // The larger of the two bounds applies, so a small line may grow by more than the factor as
    // long as it stays under the floor.
    if (expanded_bytes > std::max(shared_revision_expansion_factor * line_bytes, shared_revision_expansion_floor))
        return storage_error(fmt::format("a shared revision of {} bytes would expand to {} bytes", line_bytes, expanded_bytes));
    std::vector<Json> out;
    out.reserve(occurrences.size() + 1);
    out.push_back(row);
    for (auto& occurrence : occurrences) {
        // Each occurrence starts from a fresh copy of the head and overwrites the nine keys, so no
        // value of one occurrence reaches the next. The values can be moved because each
        // occurrence is used once; `row` has to be copied.
        Json merged = row;
        for (auto key : durable_occurrence_keys)
            merged[std::string(key)] = std::move(occurrence.at(key));
        out.push_back(std::move(merged));
    }
    return out;
}

} // namespace row_json

} // namespace palavo::presentation
