// Speech-to-text endpoint rules: which endpoints a lane accepts, how a request
// to an endpoint authenticates, and the lane record the configuration resolves.
// An endpoint receives the lane's API key, so plaintext schemes are accepted only
// toward a loopback host.
//
//   auto url = validate_stt_endpoint(SttLane::File, " http://127.0.0.1:8000/v1 ");
//   // "http://127.0.0.1:8000/v1"
//   stt_auth_mode("https://example.net/v1");   // SttAuthMode::ApiKeyHeader
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <palavo/base/error.h>

namespace palavo::net {
struct Url;
}

namespace palavo::stt {

// The file lane uploads audio over HTTP; the live lane streams over WebSocket.
enum class SttLane : std::uint8_t { File, Live };
// "file" or "live".
std::string_view as_str(SttLane lane);

enum class SttAuthMode : std::uint8_t {
    None,         // no credential is sent (loopback endpoints)
    Bearer,       // standard authorization header (the known vendor hosts)
    ApiKeyHeader, // the key in "x-api-key" (any other host)
};
std::string_view debug_name(SttAuthMode mode);

class SttEndpointError {
public:
    enum class Kind : std::uint8_t { Empty, Parse, Scheme, PlaintextRemote, Credentials, NoHost };

    static SttEndpointError empty() { return SttEndpointError(Kind::Empty, {}); }
    static SttEndpointError parse() { return SttEndpointError(Kind::Parse, {}); }
    // `expected` is "http(s)" or "ws(s)".
    static SttEndpointError scheme(std::string expected) { return SttEndpointError(Kind::Scheme, std::move(expected)); }
    static SttEndpointError plaintext_remote() { return SttEndpointError(Kind::PlaintextRemote, {}); }
    static SttEndpointError credentials() { return SttEndpointError(Kind::Credentials, {}); }
    static SttEndpointError no_host() { return SttEndpointError(Kind::NoHost, {}); }

    Kind kind() const { return m_kind; }
    std::string message() const;
    Error to_error() const { return Error(message(), ErrorKind::invalid_argument); }
    bool operator==(SttEndpointError const&) const = default;

private:
    SttEndpointError(Kind kind, std::string expected)
        : m_kind(kind)
        , m_expected(std::move(expected))
    {
    }
    Kind m_kind;
    std::string m_expected;
};

// The endpoint trimmed, parsed and checked for the lane: http(s) for the file
// lane, ws(s) for the live lane, a host, no user name or password, and a
// plaintext scheme only toward localhost, 127.0.0.0/8 or ::1. Returns the URL's
// normalised text, which is what the settings store.
std::expected<std::string, SttEndpointError> validate_stt_endpoint(SttLane lane, std::string_view endpoint);

// The endpoint as a file-lane endpoint (errors carry the table messages
// above), parsed from its normalised text.
Result<net::Url> remote_endpoint_url(std::string_view endpoint);
Result<void> validate_remote_endpoint(std::string_view endpoint);

// None for a loopback host, Bearer for the OpenAI, corvane and xAI API hosts,
// ApiKeyHeader for any other host, a URL without a host or unparsable text.
SttAuthMode stt_auth_mode(std::string_view endpoint);

enum class SpeechVendor : std::uint8_t { OpenAi, Xai };

// The speech vendor that owns an endpoint: https or wss on port 443 without
// credentials, to the OpenAI or the xAI API host; none for anything else.
std::optional<SpeechVendor> vendor_for_endpoint(std::string_view endpoint);

// A speech-recognition lane resolved from the runtime configuration.
struct ResolvedSttLane {
    std::string endpoint;           // trimmed, non-empty
    std::optional<std::string> key; // trimmed, never blank
    std::string key_account;        // "STT_FILE_API_KEY" or "STT_LIVE_API_KEY"
    SttLane lane { SttLane::File };
    SttAuthMode auth_mode { SttAuthMode::ApiKeyHeader };

    // Whether a request would lack a key it needs: never for a vendor-owned or
    // loopback endpoint, else when the key is absent or blank.
    bool key_missing() const;
    bool operator==(ResolvedSttLane const&) const = default;
};

} // namespace palavo::stt
