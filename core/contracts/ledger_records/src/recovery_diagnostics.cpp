#include <palavo/acoustic_ledger/json_value.h>
#include <palavo/acoustic_ledger/recovery_diagnostics_json.h>

#include <array>

namespace palavo::ledger::json {

namespace {

Json window_value(std::optional<DecodeWindow> const& window)
{
    if (!window)
        return nullptr;
    return Json::array({ window->first, window->second });
}

Result<DecodeWindow> window_of(Json const& value)
{
    if (!value.is_array() || value.size() != 2)
        return invalid_type(value, "a pair [start, end]");
    auto start = TRY(integer_of<std::uint64_t>(value[0], "start"));
    auto end = TRY(integer_of<std::uint64_t>(value[1], "end"));
    return DecodeWindow { start, end };
}

template<typename T>
Json list_value(std::vector<T> const& list)
{
    Json array = Json::array();
    for (auto const& element : list)
        array.push_back(to_value(element));
    return array;
}

} // namespace

constexpr std::array<std::string_view, 7> recovery_pin_diagnostic_fields { "observation", "sample_start", "sample_end",
    "complete_word", "accepted_observation", "decode", "refusal_reasons" };

Json to_value(RecoveryPinDiagnostic const& value)
{
    auto const& names = recovery_pin_diagnostic_fields;
    Json object = Json::object();
    object[names[0]] = to_value(value.observation);
    object[names[1]] = value.sample_start;
    object[names[2]] = value.sample_end;
    object[names[3]] = value.complete_word;
    object[names[4]] = value.accepted_observation;
    object[names[5]] = window_value(value.decode);
    object[names[6]] = value.refusal_reasons;
    return object;
}

constexpr std::array<std::string_view, 5> recovery_alternative_diagnostic_fields { "observation", "reason", "decode",
    "decision_ordinal", "sources" };

Json to_value(RecoveryAlternativeDiagnostic const& value)
{
    auto const& names = recovery_alternative_diagnostic_fields;
    Json object = Json::object();
    object[names[0]] = to_value(value.observation);
    object[names[1]] = value.reason;
    object[names[2]] = window_value(value.decode);
    object[names[3]] = value.decision_ordinal ? Json(*value.decision_ordinal) : Json(nullptr);
    object[names[4]] = list_value(value.sources);
    return object;
}

constexpr std::array<std::string_view, 5> recovery_diagnostic_fields { "owner", "committed", "pending", "rejected_pins",
    "retained_sources" };

Json to_value(RecoveryDiagnostic const& value)
{
    auto const& names = recovery_diagnostic_fields;
    Json object = Json::object();
    object[names[0]] = to_value(value.owner);
    object[names[1]] = value.committed;
    object[names[2]] = value.pending;
    object[names[3]] = list_value(value.rejected_pins);
    object[names[4]] = list_value(value.retained_sources);
    return object;
}

constexpr std::array<std::string_view, 4> coverage_diagnostics_fields { "session_id", "capture_epoch",
    "missing_committed_speech", "text_recovery" };

Json to_value(CoverageDiagnostics const& value)
{
    auto const& names = coverage_diagnostics_fields;
    Json object = Json::object();
    object[names[0]] = value.session_id;
    object[names[1]] = value.capture_epoch;
    object[names[2]] = list_value(value.missing_committed_speech);
    object[names[3]] = list_value(value.text_recovery);
    return object;
}

Result<RecoveryPinDiagnostic> recovery_pin_diagnostic_from(Json const& value)
{
    static constexpr auto const& names = recovery_pin_diagnostic_fields;
    auto fields = TRY(FieldReader::of(value, "RecoveryPinDiagnostic", names));
    RecoveryPinDiagnostic out;
    out.observation = TRY(fields.get(0, value_of<ObservationIdentity>));
    out.sample_start = TRY(fields.get(1, integer<std::uint64_t>(names[1])));
    out.sample_end = TRY(fields.get(2, integer<std::uint64_t>(names[2])));
    out.complete_word = TRY(fields.get(3, bool_of));
    out.accepted_observation = TRY(fields.get(4, bool_of));
    out.decode = TRY(fields.optional(5, window_of));
    out.refusal_reasons = TRY(fields.get(6, list_of(text_of)));
    return out;
}

Result<RecoveryAlternativeDiagnostic> recovery_alternative_diagnostic_from(Json const& value)
{
    static constexpr auto const& names = recovery_alternative_diagnostic_fields;
    auto fields = TRY(FieldReader::of(value, "RecoveryAlternativeDiagnostic", names));
    RecoveryAlternativeDiagnostic out;
    out.observation = TRY(fields.get(0, value_of<ObservationIdentity>));
    out.reason = TRY(fields.get(1, text_of));
    out.decode = TRY(fields.optional(2, window_of));
    out.decision_ordinal = TRY(fields.optional(3, integer<std::uint64_t>(names[3])));
    out.sources = TRY(fields.get(4, list_of(recovery_pin_diagnostic_from)));
    return out;
}

Result<RecoveryDiagnostic> recovery_diagnostic_from(Json const& value)
{
    static constexpr auto const& names = recovery_diagnostic_fields;
    auto fields = TRY(FieldReader::of(value, "RecoveryDiagnostic", names));
    RecoveryDiagnostic out;
    out.owner = TRY(fields.get(0, value_of<OccurrenceIdentity>));
    out.committed = TRY(fields.get(1, bool_of));
    out.pending = TRY(fields.get(2, bool_of));
    out.rejected_pins = TRY(fields.get(3, list_of(recovery_pin_diagnostic_from)));
    out.retained_sources = TRY(fields.get(4, list_of(recovery_alternative_diagnostic_from)));
    return out;
}

Result<CoverageDiagnostics> coverage_diagnostics_from(Json const& value)
{
    static constexpr auto const& names = coverage_diagnostics_fields;
    auto fields = TRY(FieldReader::of(value, "CoverageDiagnostics", names));
    CoverageDiagnostics out;
    out.session_id = TRY(fields.get(0, text_of));
    out.capture_epoch = TRY(fields.get(1, integer<std::uint64_t>(names[1])));
    out.missing_committed_speech = TRY(fields.get(2, list_of(value_of<OccurrenceIdentity>)));
    out.text_recovery = TRY(fields.get(3, list_of(recovery_diagnostic_from)));
    return out;
}

} // namespace palavo::ledger::json
