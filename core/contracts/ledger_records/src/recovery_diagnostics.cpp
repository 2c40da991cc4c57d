/*
 * Converts the recovery and coverage diagnostics to and from JSON. One record description per
 * struct serves both its writer and its reader, so a change to a field list alters both directions
 * together. The public functions just pick the record type; the field lists settle the shape, with
 * DecodePair handling decode windows.
 */
#include <palavo/acoustic_ledger/json_value.h>
#include <palavo/acoustic_ledger/recovery_diagnostics_json.h>

#include <palavo/base/json_record.h>

namespace palavo::json {

using ledger::CoverageDiagnostics;
using ledger::RecoveryAlternativeDiagnostic;
using ledger::RecoveryDiagnostic;
using ledger::RecoveryPinDiagnostic;

namespace {

// A decode window as the pair [start, end].
struct DecodePair : ledger::json::WindowWriter {
    // Takes a two-element array, so [0, 48000] becomes start 0 and end 48000. An array of one or
    // three elements, or a value that is no array, is refused before value[0] and value[1] are
    // touched.
    Result<ledger::DecodeWindow> read(Json const& value, std::string_view) const
    {
        if (!value.is_array() || value.size() != 2)
            return invalid_type(value, "a pair [start, end]");
        // TRY returns the error at once, so when start is bad, end is not looked at.
        auto start = TRY(integer_of<std::uint64_t>(value[0], "start"));
        auto end = TRY(integer_of<std::uint64_t>(value[1], "end"));
        return ledger::DecodeWindow { start, end };
    }
};

using Observation = ledger::json::RecordValue<ledger::ObservationIdentity>;
using Occurrence = ledger::json::RecordValue<ledger::OccurrenceIdentity>;

} // namespace

// A bare name uses the default conversion for its type; a parenthesised pair names the converter
// that the field needs instead.
PALAVO_JSON_RECORD(RecoveryPinDiagnostic, {}, (observation, Observation {}), sample_start, sample_end, complete_word,
    accepted_observation, (decode, DecodePair {}), refusal_reasons)

PALAVO_JSON_RECORD(RecoveryAlternativeDiagnostic, {}, (observation, Observation {}), reason, (decode, DecodePair {}),
    decision_ordinal, sources)

PALAVO_JSON_RECORD(RecoveryDiagnostic, {}, (owner, Occurrence {}), committed, pending, rejected_pins, retained_sources)

PALAVO_JSON_RECORD(CoverageDiagnostics, {}, session_id, capture_epoch, (missing_committed_speech, Each<Occurrence> {}),
    text_recovery)

} // namespace palavo::json

namespace palavo::ledger::json {

Json to_value(RecoveryPinDiagnostic const& value) { return ::palavo::json::write_record(value); }
Json to_value(RecoveryAlternativeDiagnostic const& value) { return ::palavo::json::write_record(value); }
Json to_value(RecoveryDiagnostic const& value) { return ::palavo::json::write_record(value); }
Json to_value(CoverageDiagnostics const& value) { return ::palavo::json::write_record(value); }

Result<RecoveryPinDiagnostic> recovery_pin_diagnostic_from(Json const& value)
{
    return ::palavo::json::read_record<RecoveryPinDiagnostic>(value);
}

Result<RecoveryAlternativeDiagnostic> recovery_alternative_diagnostic_from(Json const& value)
{
    return ::palavo::json::read_record<RecoveryAlternativeDiagnostic>(value);
}

Result<RecoveryDiagnostic> recovery_diagnostic_from(Json const& value)
{
    return ::palavo::json::read_record<RecoveryDiagnostic>(value);
}

Result<CoverageDiagnostics> coverage_diagnostics_from(Json const& value)
{
    return ::palavo::json::read_record<CoverageDiagnostics>(value);
}

} // namespace palavo::ledger::json
