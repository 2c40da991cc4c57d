// Formatters that live outside the language-model services and reach the
// formatting lane through these interfaces: the agent's consultation
// executor (the max policy) and the host's on-device language model.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <palavo/base/error.h>

namespace palavo::config {
struct RuntimeSettingsSnapshot;
}

namespace palavo::agent {
// Owned by the agent core; the formatting lane only passes them through.
struct SealedConsultationInput;
struct PreparedConsultationGroup;
} // namespace palavo::agent

namespace palavo::llm {

// The executor of the max formatting policy and of the live consultation
// lane. Shared across threads.
class FormattingAgent {
public:
    virtual ~FormattingAgent() = default;
    // The admitted answer to `text` under the consultation turn `turn_id`.
    virtual boost::asio::awaitable<Result<std::string>> execute(std::string const& turn_id, std::string const& text,
        config::RuntimeSettingsSnapshot const& snapshot)
        = 0;
    // Whether a sealed group of live input forms a complete conversational turn.
    virtual boost::asio::awaitable<Result<bool>> assess_group(std::shared_ptr<agent::SealedConsultationInput const> input,
        config::RuntimeSettingsSnapshot const& snapshot)
        = 0;
    virtual Result<std::shared_ptr<agent::PreparedConsultationGroup>> prepare_group(
        std::shared_ptr<agent::SealedConsultationInput const> input, config::RuntimeSettingsSnapshot const& snapshot)
        = 0;
};

struct OnDeviceFormatError {
    enum class Kind : std::uint8_t { Unavailable, UnsupportedLanguage, Refused, ContextExceeded, Failed };
    Kind kind { Kind::Failed };
    std::string message;

    // "on-device model unavailable: {}", "language or locale unsupported: {}",
    // "guardrail or refusal: {}", "context window exceeded: {}", or the message alone.
    std::string display() const;
};

// The host's on-device language model. Shared across threads.
class OnDeviceFormatter {
public:
    virtual ~OnDeviceFormatter() = default;
    virtual boost::asio::awaitable<std::expected<std::string, OnDeviceFormatError>> format(std::string const& instructions,
        std::string const& user_message)
        = 0;
};

// The process-wide slot: a new registration replaces the old one.
void register_on_device_formatter(std::shared_ptr<OnDeviceFormatter> formatter);
std::shared_ptr<OnDeviceFormatter> on_device_formatter();

} // namespace palavo::llm
