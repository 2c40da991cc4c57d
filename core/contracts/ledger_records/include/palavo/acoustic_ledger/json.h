// JSON forms of the ledger records. Writers keep the declared key order;
// readers refuse a repeated key, skip unknown keys, and take a record either
// as an object or as an array of its fields in declaration order.
//
//   auto text = to_json(occurrence);            // {"session":"take-1",...}
//   auto back = from_json<OccurrenceIdentity>(text);
#pragma once

#include <string>
#include <string_view>

#include <palavo/acoustic_ledger/adjudication.h>
#include <palavo/acoustic_ledger/document_receipts.h>
#include <palavo/acoustic_ledger/identity.h>
#include <palavo/acoustic_ledger/receipts.h>
#include <palavo/acoustic_ledger/words.h>
#include <palavo/base/error.h>

namespace palavo::ledger {

enum class JsonStyle : bool { compact, pretty };

std::string to_json(OccurrenceIdentity const& value, JsonStyle style = JsonStyle::compact);
std::string to_json(ObservationProducer value, JsonStyle style = JsonStyle::compact);
std::string to_json(ObservationIdentity const& value, JsonStyle style = JsonStyle::compact);
std::string to_json(WordConfidence const& value, JsonStyle style = JsonStyle::compact);
std::string to_json(SlotWitness const& value, JsonStyle style = JsonStyle::compact);
std::string to_json(WordSlot const& value, JsonStyle style = JsonStyle::compact);
// Read back strictly: an unknown key is an error.
std::string to_json(SlotTarget const& value, JsonStyle style = JsonStyle::compact);
std::string to_json(AcousticEvidence const& value, JsonStyle style = JsonStyle::compact);
std::string to_json(EnergyCalibration const& value, JsonStyle style = JsonStyle::compact);
std::string to_json(RefuseReason const& value, JsonStyle style = JsonStyle::compact);
std::string to_json(NoAuthorityReason value, JsonStyle style = JsonStyle::compact);
std::string to_json(SilenceUnderSpan value, JsonStyle style = JsonStyle::compact);
std::string to_json(MutationReceipt const& value, JsonStyle style = JsonStyle::compact);
std::string to_json(ManualDocumentRevisionReceipt const& value, JsonStyle style = JsonStyle::compact);
// Word adjudication records. Absent optionals are null, except a source
// word's "lexical_position", which is left out.
std::string to_json(TailRequestIdentity const& value, JsonStyle style = JsonStyle::compact);
std::string to_json(SourceWord const& value, JsonStyle style = JsonStyle::compact);
std::string to_json(WordHypothesis const& value, JsonStyle style = JsonStyle::compact);
std::string to_json(WordTrial const& value, JsonStyle style = JsonStyle::compact);
std::string to_json(WordTrialReceipt const& value, JsonStyle style = JsonStyle::compact);
std::string to_json(WordChoiceReceipt const& value, JsonStyle style = JsonStyle::compact);
std::string to_json(WordFinality const& value, JsonStyle style = JsonStyle::compact);

// Defined for every type that has a `to_json` above; errors read like
// "missing field `sample_end`" or "unknown variant `Siri`, expected one of …".
template<typename T>
Result<T> from_json(std::string_view json);

// The variant names ("SealedReplay", "ZeroWidth"), the JSON of these enums.
std::string_view variant_name(RefuseReasonCode code);
std::string_view variant_name(NoAuthorityReason reason);

} // namespace palavo::ledger
