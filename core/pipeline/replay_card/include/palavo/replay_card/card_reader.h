// Reading a replay card back: the card's sixteen keys (an object, or an array
// of the values in key order) with the captured settings record inside, and
// the runtime inputs a replay rebuilds from that record.
//
//   auto read = TRY(replay_card::read_card(text));            // strict JSON, ≤ 16 MiB, nesting ≤ 128
//   auto inputs = replay_card::runtime_inputs_from_record(read.card.settings);
//
// The reader checks no values: the schema and the session id are the caller's.
#pragma once

#include <cstddef>
#include <string_view>

#include <palavo/base/error.h>
#include <palavo/config_snapshot/captured_inputs.h>
#include <palavo/replay_card/replay_card.h>

namespace palavo::replay_card {

inline constexpr std::size_t card_read_limit = std::size_t(16) << 20;
inline constexpr std::size_t card_max_depth = 128;

// A card: required keys are refused when missing ("missing field `x`"), a
// repeated key anywhere ("duplicate field `x`"), unknown keys skipped; the
// three optional keys may be absent or null. `capture_turn` is "hands_free",
// "single_turn", "agent_channel" or an object whose one key is that name with
// a null value.
struct ReadCard {
    std::string schema;
    ReplayCard card;
};
Result<ReadCard> read_card(std::string_view text);

// The captured settings record (the card's "settings"), from its JSON text.
Result<config::CapturedInputsRecord> read_captured_inputs(std::string_view text);

// The runtime inputs of a recording rebuilt from its record: every recorded
// credential becomes present with the placeholder "<redacted:present>".
config::CapturedRuntimeInputs runtime_inputs_from_record(config::CapturedInputsRecord const& record);

} // namespace palavo::replay_card
