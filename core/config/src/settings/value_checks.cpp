/*
 * Checks endpoint and mode texts by handing them to shared parsers and returning either the text
 * to store or an error. A retired combined endpoint goes to the migration hook when one is set,
 * else it is tried as each lane in turn.
 */
#include "settings/value_checks.h"

#include <mutex>

#include <palavo/base/log.h>
#include <palavo/config/runtime/product_mode.h>
#include <palavo/stt_endpoints/stt_endpoint.h>

#include "settings/settings_hooks.h"

namespace palavo::config::checks {

Result<std::string> validate_stt_endpoint(SttLane lane, std::string_view endpoint)
{
    // Two separate enums share the name SttLane, so the lane is mapped by its value's name.
    auto url = stt::validate_stt_endpoint(lane == SttLane::File ? stt::SttLane::File : stt::SttLane::Live, endpoint);
    if (!url)
        return err(url.error().to_error());
    return std::move(*url);
}

Result<std::string> parse_asr_mode(std::string_view text)
{
    auto mode = TRY(asr_product_mode::parse(text));
    return std::string(as_str(mode));
}

Result<std::string> gateway_mint_endpoint(std::string_view text)
{
    auto mint = GatewaySessionMint::create(text);
    if (!mint)
        return err(ErrorKind::invalid_argument, "{}", message(mint.error()));
    return mint->url();
}

std::pair<std::optional<std::string>, std::optional<std::string>> split_retired_stt_endpoint(std::string_view endpoint)
{
    // Static, so the warning is logged once per process however many endpoints are split.
    static std::once_flag warned;
    std::call_once(warned, [] {
        log::warn("palavo::config", "STT_ENDPOINT is retired; use STT_FILE_ENDPOINT / STT_LIVE_ENDPOINT (removed after 2026-10-15)");
    });
    if (auto hook = settings_migration_hooks().split_retired_stt_endpoint)
        return hook(endpoint);
    // Until the lane migration is installed: a valid live endpoint is the live
    // lane, else a valid file endpoint is the file lane.
    if (auto live = validate_stt_endpoint(SttLane::Live, endpoint))
        return { std::nullopt, *live };
    // Reached only when the live check refused the text.
    if (auto file = validate_stt_endpoint(SttLane::File, endpoint))
        return { *file, std::nullopt };
    // Unlike the retirement warning, this one is logged at each invalid endpoint.
    log::warn("palavo::config", "Retired STT endpoint is invalid; no lane synthesized");
    return { std::nullopt, std::nullopt };
}

} // namespace palavo::config::checks
