// Checks of endpoint and mode texts that settings writes apply before storing
// them. Private to palavo_config.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <palavo/base/error.h>

namespace palavo::config::checks {

enum class SttLane : bool { File, Live };

// The endpoint's serialised URL, or an error: empty, unparsable, wrong scheme
// (http(s) for the file lane, ws(s) for the live lane), no host, embedded
// credentials, or plaintext to a host that is not loopback.
Result<std::string> validate_stt_endpoint(SttLane lane, std::string_view endpoint);

// Trimmed, lower-cased "cloud", "local_power" or "apple_only"; else
// "Unknown AsrProductMode: {}".
Result<std::string> parse_asr_mode(std::string_view text);

// The trimmed URL when it is an https endpoint (http only on a loopback host)
// without credentials, query or fragment.
Result<std::string> gateway_mint_endpoint(std::string_view text);

// The file and live endpoints a retired combined endpoint stands for.
std::pair<std::optional<std::string>, std::optional<std::string>> split_retired_stt_endpoint(std::string_view endpoint);

} // namespace palavo::config::checks
