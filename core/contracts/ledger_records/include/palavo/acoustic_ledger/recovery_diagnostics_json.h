// JSON forms of the recovery and coverage diagnostics: every key always
// written, an absent option as null. Heavy: include it from source files only.
#pragma once

#include <palavo/acoustic_ledger/json_value.h>
#include <palavo/acoustic_ledger/recovery_diagnostics.h>

namespace palavo::ledger::json {

Json to_value(RecoveryPinDiagnostic const& value);
Json to_value(RecoveryAlternativeDiagnostic const& value);
Json to_value(RecoveryDiagnostic const& value);
Json to_value(CoverageDiagnostics const& value);

Result<RecoveryPinDiagnostic> recovery_pin_diagnostic_from(Json const& value);
Result<RecoveryAlternativeDiagnostic> recovery_alternative_diagnostic_from(Json const& value);
Result<RecoveryDiagnostic> recovery_diagnostic_from(Json const& value);
Result<CoverageDiagnostics> coverage_diagnostics_from(Json const& value);

} // namespace palavo::ledger::json
