// The channel side of a digit-addressed agent channel's bus: its recipients
// receipt (remembered once, then carried on every row), who else listens
// (co-audience), the evidence that decides whether the capture is published,
// and the closing rows: the sealed transcript and its copy, or a refusal of
// sound without speech.
//
//   record_channel_receipt(*bus, recipients_row);
//   follow_co_audience(*bus, 3, roster);
//   ...
//   freeze_co_audience(*bus, roster->current());
//   observe_channel_publication_evidence(*bus, ledger);
//   TRY(publish_channel_closed(*bus, hold_seconds));
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <palavo/base/error.h>
#include <palavo/presentation/transcript_bus.h>

namespace palavo::ledger {
class AcousticLedger;
struct TerminalFinalityRefusal;
} // namespace palavo::ledger

namespace palavo::presentation {

inline constexpr std::string_view channel_recipients_schema = "palavo.channel-recipients.v1";
inline constexpr std::string_view transcript_publication_schema = "palavo.transcript-publication.v1";
// Less measured speech than this, with no witnessed word, is sound without speech.
inline constexpr std::uint64_t channel_speech_floor_ms = 400;

// Writes the row (compact JSON) through the bus's envelope. The session's
// first well-formed channel-recipients row is remembered first, so it and
// every later row carry its `recipients` and `channel`; a row of another
// session or a second one is written, not remembered. Write errors are
// logged. The sequence does not change.
void record_channel_receipt(TranscriptBus& bus, std::string_view row);

// The bus follows the roster live, `own_digit` being its own channel; digit
// 0 means no co-audience and changes nothing.
void follow_co_audience(TranscriptBus& bus, std::uint8_t own_digit, std::shared_ptr<ChannelRoster const> roster);

// Fixes the co-audience to the members of the closing moment; a bus that
// never had one keeps none.
void freeze_co_audience(TranscriptBus& bus, ChannelCohort const& members);

// Recomputes the publication evidence of an open agent channel from the
// ledger (locked by the caller): present only for a Silero-observed coverage
// of this capture, and a walk of the committed words that met no foreign
// occurrence.
void observe_channel_publication_evidence(TranscriptBus& bus, ledger::AcousticLedger const& ledger);

// Closes an agent channel once: a capture with less than the speech floor of
// measured speech and only unwitnessed words is refused (the refusal row and
// a "no_speech" end); otherwise its last evidence row is written sealed,
// followed by its transcript copy. An error when a row could not be written,
// also when the bus has no persistence: the controller must not take a
// channel for published that left no row.
Result<void> publish_channel_closed(TranscriptBus& bus, std::uint32_t hold_seconds);

// Whether a terminal finality refusal concerns the bus's open document with
// this text.
bool matches_refused_document(TranscriptBus& bus, ledger::TerminalFinalityRefusal const& refusal, std::string_view text);

} // namespace palavo::presentation
