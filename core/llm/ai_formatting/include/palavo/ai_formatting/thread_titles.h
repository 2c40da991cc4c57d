// Short titles of agent conversations from the formatting lane's provider,
// and the settings surface's formatting probe: one measured, secret-free
// formatting pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <palavo/ai_formatting/formatting_lane.h>

namespace palavo::llm {

inline constexpr std::string_view thread_title_prompt =
    "Create a concise 3-6 word title for this conversation. Use the user's language and a descriptive noun phrase. Return only the title on one line, with no quotes, bullet, label, or decorative punctuation.";

struct ThreadTitleProvider {
    std::string endpoint;
    std::string model;
    std::optional<std::string> api_key;
    WireFamily wire { WireFamily::OpenAiResponses };
};

Result<ThreadTitleProvider> resolve_thread_title_provider(config::RuntimeLlmLane const& lane);
// None when the conversation is blank or nothing usable remains of the answer.
boost::asio::awaitable<Result<std::optional<std::string>>> generate_thread_title(
    config::RuntimeSettingsSnapshot const& snapshot, std::string const& conversation,
    FormattingServices const& services = default_formatting_services());
// `request_thread_title` under `limit` (8 seconds unless a test shrinks it).
boost::asio::awaitable<Result<std::string>> generate_thread_title_with_provider(ThreadTitleProvider const& provider,
    std::string const& conversation, FormattingServices const& services = default_formatting_services(),
    std::chrono::milliseconds limit = std::chrono::seconds(8));
boost::asio::awaitable<Result<std::string>> request_thread_title(ThreadTitleProvider const& provider, std::string const& conversation,
    FormattingServices const& services = default_formatting_services());
std::optional<std::string> sanitize_thread_title(std::string_view raw);

inline constexpr std::string_view builtin_probe_sample =
    "tak jeśli nie stosuje się zaleceń dokumentacji i nie czyta się specyfikacji to instrukcja się przenosi w polu które jest niedozwolone";

struct FormattingProbe {
    enum class Status : std::uint8_t { Applied = 0, Unchanged = 1, Skipped = 2, Failed = 3, TimedOut = 4 };
    Status status { Status::Skipped };
    std::string input;
    std::string output;
    std::chrono::milliseconds elapsed { 0 };
    std::chrono::milliseconds deadline { 0 };
    std::string provider;
    std::string model;
    std::optional<std::string> reasoning;
    std::optional<FormattingFailure> failure;
    std::optional<std::string> endpoint_host;
    std::string credential_source;
    std::uint64_t checked_at_unix_ms { 0 };
};
// "applied", "unchanged", "skipped", "failed", "timed_out".
std::string_view as_str(FormattingProbe::Status status);

boost::asio::awaitable<FormattingProbe> probe_formatting(std::shared_ptr<config::RuntimeSettingsSnapshot const> snapshot,
    std::optional<std::string> sample, std::optional<std::string> language,
    FormattingServices const& services = default_formatting_services());

} // namespace palavo::llm
