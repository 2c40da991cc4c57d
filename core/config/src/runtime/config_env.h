// The environment step of a configuration load, with the two retired speech
// variables that need more than the runtime lookup. Private to palavo_config.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <palavo/config/runtime/config.h>

namespace palavo::config {

struct RetiredSttSources {
    // Splits the retired single STT_ENDPOINT into (file, live); none leaves the alias unapplied.
    std::function<std::pair<std::optional<std::string>, std::optional<std::string>>(std::string_view)> split_endpoint;
    // The retired STT_API_KEY (process environment, else the credential cache), if any.
    std::function<std::optional<std::string>()> legacy_api_key;
};

// Applies every overriding variable in table order; the retired STT_ENDPOINT is
// applied before STT_FILE_ENDPOINT and STT_LIVE_ENDPOINT, which therefore win,
// and STT_API_KEY fills only keys that are still absent or blank.
void apply_env_overrides(Config& config, EnvLookup const& lookup, RetiredSttSources const& retired);

// Parsers of environment values, untrimmed, the whole text or nothing.
std::optional<std::uint64_t> parse_env_u64(std::string_view text);
std::optional<std::uint32_t> parse_env_u32(std::string_view text);
std::optional<std::int32_t> parse_env_i32(std::string_view text);
std::optional<float> parse_env_f32(std::string_view text);
std::optional<double> parse_env_f64(std::string_view text);

} // namespace palavo::config
