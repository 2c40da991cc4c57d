// The replay card's fields described once, for its writer and its reader.
#pragma once

#include <palavo/base/json_record.h>
#include <palavo/replay_card/replay_card.h>

namespace palavo::replay_card {

// "capture_turn": written as its name; read as its name or as a map whose one
// key is its name, with a null value.
struct CaptureTurnName {
    Result<streaming::CaptureTurnIntent> read(json::Json const& value, std::string_view) const;
    void write(auto& out, streaming::CaptureTurnIntent turn) const { out.string(streaming::as_str(turn)); }
};

} // namespace palavo::replay_card

namespace palavo::json {

using replay_card::ReplayBuild;
using replay_card::ReplayCardFacts;

PALAVO_JSON_RECORD(ReplayBuild, {}, core_version, app_commit)

template<>
struct Described<ReplayCardFacts> {
    static constexpr std::string_view name = "ReplayCard";
    PALAVO_JSON_FIELDS(session_id, capture_epoch, written_at_unix_ms, build, sample_rate, capture_device_name, language,
        utterance_silence_sec, (capture_turn, replay_card::CaptureTurnName {}), layer1, live_formatter, lifecycle_events,
        terminal_archive, settings_digest)
};

} // namespace palavo::json
