// Speech synthesis: an assistant reply as 24 kHz mono speech from the speech
// endpoint of the assistive lane's vendor (OpenAI or xAI), with an on-disk
// cache keyed by a digest of the request and the credential.
//
//   auto audio = co_await synthesize(SpeechDeps {}, snapshot->assistive_lane, text);
//   if (audio) TRY(playback::play(audio->samples, audio->sample_rate, generation));
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <palavo/account_auth/account_tokens.h>
#include <palavo/llm/provider_registry.h>
#include <palavo/llm_client/http_client.h>

namespace palavo::config {
struct RuntimeLlmLane;
}

namespace palavo::llm::speech {

class SpeechError {
public:
    enum class Kind : std::uint8_t { Unsupported, MissingCredentials, Account, Capability, Invalid, Http, Transport };

    SpeechError(Kind kind, std::string payload = {}, std::uint16_t status = 0)
        : m_kind(kind)
        , m_payload(std::move(payload))
        , m_status(status)
    {
    }
    static SpeechError invalid(std::string message) { return SpeechError(Kind::Invalid, std::move(message)); }

    Kind kind() const { return m_kind; }
    std::uint16_t status() const { return m_status; }
    std::string message() const;
    bool operator==(SpeechError const&) const = default;

private:
    Kind m_kind;
    std::string m_payload;
    std::uint16_t m_status;
};

template<typename T>
using SpeechResult = std::expected<T, SpeechError>;

inline constexpr std::uint32_t speech_sample_rate = 24000;

struct SpeechVendorPin {
    std::string_view label;       // "openai", "xai"
    std::string_view api_key_account;
    std::string_view endpoint;    // fixed https URL
};
SpeechResult<SpeechVendorPin> pins(ProviderKind vendor);

// The built-in vendor whose API host an https/wss endpoint on port 443
// (without user information) names.
std::optional<ProviderKind> vendor_for_endpoint(std::string_view endpoint);

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

struct SpeechOptions {
    std::string model;
    std::string voice;
    float speed { 1.25f };
    ProviderKind vendor { ProviderKind::OpenAiResponses };

    // From SPEECH_TTS_MODEL_OPENAI, SPEECH_TTS_VOICE_OPENAI / _XAI and
    // SPEECH_TTS_SPEED (set and not blank counts), then validated.
    static SpeechResult<SpeechOptions> for_vendor(ProviderKind vendor, EnvLookup const& env);
    // Compact JSON with keys ascending; speed as the shortest f32 text.
    std::string request_body(std::string_view text) const;
    std::size_t character_cap() const;
    SpeechResult<void> validate() const;
};

struct SpeechAuth {
    std::string credential;
    bool api_key { true };
};

struct SpeechAudio {
    std::vector<float> samples;
    std::optional<std::uint16_t> http_status;
    std::uint32_t sample_rate { speech_sample_rate };
    bool from_cache { false };
    bool api_key { true };
    std::uint64_t duration_ms() const { return sample_rate == 0 ? 0 : samples.size() * 1000 / sample_rate; }
};

// Pieces of at most `cap` characters (Unicode scalar values), cut just after
// the last white space of each window, or at the cap without one.
std::vector<std::string> chunks(std::string_view text, std::size_t cap);
// Little-endian i16 / 32768; empty or odd input is "Invalid PCM16 speech response".
SpeechResult<std::vector<float>> decode_pcm(std::string_view bytes);
std::string authenticated_cache_key(SpeechOptions const& options, std::string_view text, SpeechAuth const& auth,
    std::string_view endpoint);

// What synthesis reaches outside itself; production defaults when empty.
struct SpeechDeps {
    // Signed-in accounts (status and access tokens) and the credential bundle.
    account::AccountDeps accounts;
    // Environment lookup of the speech options; the process environment when empty.
    EnvLookup env;
    // The cache directory; "cache/tts" under the configuration directory when empty.
    std::optional<std::filesystem::path> cache_dir;
    // Bytes the cache may hold; the oldest files go first past it.
    std::uint64_t cache_limit_bytes { 256ull << 20 };
    // Largest speech reply accepted for one chunk.
    std::size_t reply_limit_bytes { 128u << 20 };
    // Resolver and test options of the speech client (its timeouts are fixed).
    client::HttpClientOptions http;
};

// The key: the explicit one, else the vendor's account in the credential bundle.
std::optional<std::string> api_key(SpeechDeps const& deps, ProviderKind vendor, std::optional<std::string> explicit_key);
bool vendor_signed_in(SpeechDeps const& deps, ProviderKind vendor);
SpeechResult<void> speech_capability(ProviderKind vendor, bool api_key);
boost::asio::awaitable<SpeechResult<SpeechAuth>> resolve_vendor_auth(SpeechDeps deps, ProviderKind vendor,
    std::optional<std::string> explicit_key);

// The vendor of a lane with a speech endpoint, else the provider's display name.
std::expected<ProviderKind, std::string> lane_vendor(config::RuntimeLlmLane const& lane);
// None when speech can be produced now, else the reason.
std::optional<std::string> speech_availability(SpeechDeps const& deps, config::RuntimeLlmLane const& lane);

boost::asio::awaitable<SpeechResult<SpeechAudio>> synthesize(SpeechDeps deps, config::RuntimeLlmLane lane, std::string text);

} // namespace palavo::llm::speech
