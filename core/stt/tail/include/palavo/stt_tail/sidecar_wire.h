// What the speech sidecar and its client say to each other: the request
// header (version, token, tail request) and the one reply of an exchange,
// which carries either a payload or an error kind. Writers produce compact
// JSON with the keys in declared order; an absent payload or error leaves its
// key out. Readers skip unknown keys and refuse repeated ones.
//
//   auto text = to_json(SidecarWireResponse::failure(SidecarWireError::Protocol));
//   // {"protocol_version":1,"error":"protocol"}
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <palavo/base/error.h>
#include <palavo/stt_tail/contracts.h>

namespace palavo::stt {

inline constexpr std::uint8_t sidecar_protocol_version = 1;
// The process token the client hands its sidecar: random bytes as hex, within these bounds on both sides.
inline constexpr std::size_t sidecar_min_token_len = 32;
inline constexpr std::size_t sidecar_max_token_len = 256;

enum class SidecarWireError { Unauthorized, Protocol, Provider };

// "unauthorized", "protocol", "provider".
std::string_view as_str(SidecarWireError error);
// "Unauthorized", "Protocol", "Provider": how the client names the kind in
// its error text.
std::string_view debug_name(SidecarWireError error);

struct SidecarWireRequest {
    std::uint8_t protocol_version = sidecar_protocol_version;
    std::string token;
    TailProviderRequest request;
};

struct SidecarWireResponse {
    std::uint8_t protocol_version = sidecar_protocol_version;
    std::optional<TailProviderPayload> payload;
    std::optional<SidecarWireError> error;

    static SidecarWireResponse success(TailProviderPayload payload)
    {
        return SidecarWireResponse { sidecar_protocol_version, std::move(payload), std::nullopt };
    }
    static SidecarWireResponse failure(SidecarWireError error)
    {
        return SidecarWireResponse { sidecar_protocol_version, std::nullopt, error };
    }
};

std::string to_json(SidecarWireRequest const& request);
std::string to_json(SidecarWireResponse const& response);

// Also takes the three request values as an array in declared order.
Result<SidecarWireRequest> sidecar_request_from_json(std::string_view json);
Result<SidecarWireResponse> sidecar_response_from_json(std::string_view json);

} // namespace palavo::stt
