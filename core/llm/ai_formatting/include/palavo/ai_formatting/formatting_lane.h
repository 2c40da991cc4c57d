// The dictation formatting lane: one text in, its formatted form out,
// under the formatting policy of a runtime settings snapshot. It never fails
// outward: every outcome is a text and a status, and when nothing usable
// comes back the caller's own text returns with `Failed` and the reason.
//
//   auto result = co_await format_text_with_status_for_policy(request);
//   if (result.status == FormattingStatus::Applied) ...
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <palavo/ai_formatting/formatter_interfaces.h>
#include <palavo/ai_formatting/provider_call.h>

namespace palavo::config {
struct RuntimeSettingsSnapshot;
}

namespace palavo::llm {

enum class FormattingStatus : std::uint8_t { Applied = 0, Failed = 1, Skipped = 2, Unchanged = 3 };
std::string_view debug_name(FormattingStatus status);

struct FormattingFailure {
    enum class Kind : std::uint8_t { Unavailable = 0, AccountAuthentication = 1, Http = 2, Timeout = 3, Transport = 4, ProviderResponse = 5 };
    Kind kind { Kind::ProviderResponse };
    std::uint16_t http_status { 0 }; // Http only

    // "unavailable", "account_authentication", "http", "timeout", "transport", "provider_response".
    std::string_view code() const;
    static FormattingFailure from_error(Error const& error);
    bool operator==(FormattingFailure const&) const = default;
};

struct AiFormatResult {
    std::string text;
    std::optional<std::string> reasoning;
    FormattingStatus status { FormattingStatus::Skipped };
};

struct AiFormatChannelsResult {
    std::string text;
    std::optional<std::string> reasoning;
    FormattingStatus status { FormattingStatus::Skipped };
    std::optional<FormattingFailure> failure;
};

// One formatting pass. The caller keeps the referenced objects alive until
// the pass completes.
struct FormatRequest {
    std::string const& text;
    std::shared_ptr<config::RuntimeSettingsSnapshot const> snapshot;
    std::optional<std::string> language;
    FragmentCallback on_text;
    FragmentCallback on_reasoning;
    std::shared_ptr<FormattingAgent> max_executor;
    std::string turn_id;
    bool assistive { false };
    // The take chain of the formatter turn this pass runs in (set by `next_turn`).
    TakeChainRef chain;
    FormattingServices const& services = default_formatting_services();
};

boost::asio::awaitable<AiFormatChannelsResult> format_text_with_status_channels_for_policy(FormatRequest const& request);
// The same pass without channels and without the failure.
boost::asio::awaitable<AiFormatResult> format_text_with_status_for_policy(FormatRequest const& request);

// True when `override_` is false and the text has fewer than 10 characters (code points).
bool should_skip_ai_formatting(std::string_view text, bool override_);
// Equal after collapsing runs of whitespace (case matters).
bool is_effectively_same(std::string_view a, std::string_view b);
// False for the deterministic empty-content and refusal errors.
bool should_retry_provider_error(Error const& error);
std::optional<std::string> text_formatting_unavailable_reason(config::RuntimeSettingsSnapshot const& snapshot);

} // namespace palavo::llm
