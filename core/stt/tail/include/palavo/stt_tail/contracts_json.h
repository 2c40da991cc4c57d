// The JSON form of tail requests and payloads; it is also the sidecar's wire
// format. Writers keep the declared key order and write every key (null for an
// absent optional); readers skip unknown keys, refuse a repeated key and take
// an absent `grain` or `segment_grain` as "phrase". 32-bit floats are written
// in the shortest decimal form that reads back as the same float.
//
//   auto text = to_json(payload);
//   auto back = TRY(tail_payload_from_json(text));   // back == payload
#pragma once

#include <string>
#include <string_view>

#include <palavo/base/error.h>
#include <palavo/stt_tail/contracts.h>

namespace palavo::stt {

std::string to_json(TailProviderRequest const& request);
std::string to_json(TailProviderPayload const& payload);

Result<TailProviderRequest> tail_request_from_json(std::string_view json);
Result<TailProviderPayload> tail_payload_from_json(std::string_view json);

} // namespace palavo::stt
