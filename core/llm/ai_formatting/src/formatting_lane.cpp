#include <palavo/ai_formatting/formatting_lane.h>

#include "time_limit.h"

#include <palavo/base/code_points.h>
#include <palavo/base/enum_names.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/llm_streaming/sse.h>

#include <boost/asio/use_awaitable.hpp>

#include <charconv>

namespace palavo::llm {

namespace asio = boost::asio;
using config::RuntimeSettingsSnapshot;

namespace {

constexpr std::string_view target = "palavo::llm::formatting";
constexpr std::string_view refusal_markers[] = { "i'm sorry", "i cannot", "i can't assist", "i can't help", "i'm not able", "as an ai" };
constexpr std::string_view retry_suffix = "\n\nCRITICAL: You MUST format/enhance the text. Do NOT return raw input.";
constexpr std::string_view final_errors[] = { "No text content in SSE stream", "No text content in response",
    "No text content in Anthropic response", "Anthropic refusal stop", "Anthropic response truncated", "SSE error internal_error",
    "SSE error bad_request" };

bool has_refusal_marker(std::string_view output)
{
    auto lower = ascii_lower(output);
    for (auto marker : refusal_markers)
        if (lower.find(marker) != std::string::npos)
            return true;
    return false;
}

std::optional<std::uint16_t> http_status_after(std::string_view text, std::string_view prefix)
{
    if (!text.starts_with(prefix))
        return std::nullopt;
    auto rest = text.substr(prefix.size());
    auto word = rest.substr(0, rest.find_first_of(" \t\n"));
    std::uint16_t value = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (ec != std::errc() || end != word.data() + word.size() || value < 100 || value > 599)
        return std::nullopt;
    return value;
}

AiFormatChannelsResult returned_input(std::string const& text, FormattingStatus status, std::optional<FormattingFailure> failure = std::nullopt)
{
    return AiFormatChannelsResult { text, std::nullopt, status, failure };
}

struct Attempt {
    std::optional<ProviderOutput> output;
    std::optional<Error> error;
    bool timed_out { false };
    std::string model_label;
};

} // namespace

namespace {
// In the order of FormattingStatus and FormattingFailure::Kind.
constexpr std::string_view status_names[] = { "Applied", "Failed", "Skipped", "Unchanged" };
static_assert(std::size(status_names) == std::size_t(FormattingStatus::Unchanged) + 1);
constexpr std::string_view failure_codes[] = { "unavailable", "account_authentication", "http", "timeout", "transport", "provider_response" };
static_assert(std::size(failure_codes) == std::size_t(FormattingFailure::Kind::ProviderResponse) + 1);
} // namespace

std::string_view debug_name(FormattingStatus status) { return enum_name(status_names, status, "Unknown"); }

std::string_view FormattingFailure::code() const { return enum_name(failure_codes, kind, "provider_response"); }

FormattingFailure FormattingFailure::from_error(Error const& error)
{
    auto const& chain = error.chain();
    for (std::size_t i = 0; i < chain.size(); ++i) {
        bool const root = i + 1 == chain.size();
        if (root && client::is_http_client_error(error))
            return { error.is(ErrorKind::timeout) ? Kind::Timeout : Kind::Transport, 0 };
        auto const& text = chain[i];
        if (auto status = http_status_after(text, "HTTP "))
            return { Kind::Http, *status };
        if (auto status = http_status_after(text, "Anthropic HTTP "))
            return { Kind::Http, *status };
        if (text.starts_with("HTTP ") || text.starts_with("Anthropic HTTP "))
            continue;
        if (text.find("account authentication failed:") != std::string::npos)
            return { Kind::AccountAuthentication, 0 };
        if (text.starts_with("SSE initial response timeout") || text.starts_with("SSE inter-chunk timeout")
            || text.starts_with("SSE stream inter-chunk timeout") || text.starts_with("SSE stream deadline"))
            return { Kind::Timeout, 0 };
    }
    return { Kind::ProviderResponse, 0 };
}

bool should_skip_ai_formatting(std::string_view text, bool override_) { return !override_ && code_point_count(text) < 10; }

bool is_effectively_same(std::string_view a, std::string_view b) { return collapse_whitespace(a) == collapse_whitespace(b); }

bool should_retry_provider_error(Error const& error)
{
    auto text = error.to_string();
    for (auto marker : final_errors)
        if (text.find(marker) != std::string::npos)
            return false;
    return true;
}

std::optional<std::string> text_formatting_unavailable_reason(RuntimeSettingsSnapshot const& snapshot)
{
    if (snapshot.config.format_on_device && on_device_formatter())
        return std::nullopt;
    return snapshot.formatting_lane.request_unavailable_reason();
}

asio::awaitable<AiFormatChannelsResult> format_text_with_status_channels_for_policy(FormatRequest const& request)
{
    auto const& text = request.text;
    auto const& snapshot = *request.snapshot;
    bool const assistive = request.assistive;

    // 1. Policy.
    if (!assistive) {
        if (snapshot.formatting_policy == config::FormattingPolicy::Off)
            co_return returned_input(text, FormattingStatus::Skipped);
        if (snapshot.formatting_policy == config::FormattingPolicy::Vez) {
            Result<std::string> answer = std::unexpected(Error("Vez consultation executor unavailable"));
            if (request.max_executor)
                answer = co_await request.max_executor->execute(request.turn_id, text, snapshot);
            if (answer)
                co_return AiFormatChannelsResult { std::move(*answer), std::nullopt, FormattingStatus::Applied, std::nullopt };
            log::warn(target, "Vez consultation did not produce an admitted answer: {}", answer.error().to_string());
            co_return returned_input(text, FormattingStatus::Failed, FormattingFailure { FormattingFailure::Kind::ProviderResponse, 0 });
        }
    }
    // 2. Short texts.
    if (should_skip_ai_formatting(text, assistive))
        co_return returned_input(text, FormattingStatus::Skipped);

    // 3. Lane and prompt.
    auto const& lane = assistive ? snapshot.assistive_lane : snapshot.formatting_lane;
    auto const& execution = snapshot.formatter;
    config::RuntimeSealedPrompt const* prompt = assistive ? &execution.assistive_prompt
                                                          : (execution.formatting_prompt ? &*execution.formatting_prompt : nullptr);
    if (prompt == nullptr) {
        log::error(target, "Off policy bypasses before provider prompt selection");
        co_return returned_input(text, FormattingStatus::Failed, FormattingFailure {});
    }
    auto const max_retries = execution.max_retries;
    log::info(target, "AI retry policy: max_retries={}, retry_delay={}, attempt_timeout={}, inter_chunk_timeout={}", max_retries,
        format_duration(execution.retry_delay), format_duration(execution.attempt_timeout), format_duration(execution.inter_chunk_timeout));
    auto const mode = assistive ? AiMode::Assistive : AiMode::Formatting;
    bool chain_reset_done = false;
    FormattingFailure failure { FormattingFailure::Kind::ProviderResponse, 0 };
    std::uint32_t count = 0;
    bool const messages_wire = lane.provider.wire == WireFamily::AnthropicMessages;
    std::string_view const transport = messages_wire ? "anthropic-messages-json" : "responses-sse";
    bool const on_device_first = !assistive && snapshot.config.format_on_device;

    // 4. Attempts.
    while (count <= max_retries) {
        log::info(target, "AI formatting attempt {} (assistive={}, input_len={})", count + 1, assistive, text.size());
        std::string instructions = prompt->composed_content;
        if (count == 0) {
            if (assistive)
                log::info(target, "Using assistive mode (model: {})", lane.model);
            else if (on_device_first)
                log::info(target, "Using formatting mode (on-device: Apple FoundationModels, cloud fallback: {})", lane.model);
            else
                log::info(target, "Using formatting mode (model: {})", lane.model);
        } else {
            log::info(target, "Retry attempt {}/{} (waiting {})", count, max_retries, format_duration(execution.retry_delay));
            co_await wait_for(execution.retry_delay);
            if (assistive)
                instructions += retry_suffix;
        }
        std::string const user_message = request.language ? fmt::format("[Language: {}]\n\n{}", *request.language, text) : text;
        StreamRequestContext const context { StreamCallbacks { request.on_text, request.on_reasoning }, execution.attempt_timeout,
            execution.inter_chunk_timeout };

        std::optional<ProviderOutput> output;
        std::string model_label = lane.model;
        if (on_device_first) {
            auto formatter = on_device_formatter();
            if (!formatter) {
                log::info(target, "on-device formatting selected but no host formatter is registered; using the cloud lane");
            } else {
                auto formatted = co_await formatter->format(instructions, user_message);
                if (formatted) {
                    if (request.on_text && *request.on_text)
                        (*request.on_text)(*formatted);
                    log::info(target, "Formatted on-device ({} -> {} chars)", code_point_count(text), code_point_count(*formatted));
                    output = ProviderOutput { std::move(*formatted), std::nullopt };
                    model_label = "apple-on-device";
                } else {
                    log::warn(target, "on-device formatter failed; falling back to the cloud lane: {}", formatted.error().display());
                }
            }
        }
        if (!output) {
            if (auto reason = lane.request_unavailable_reason()) {
                log::warn(target, "no formatting engine available; preserving the source text: {}", *reason);
                failure = FormattingFailure { FormattingFailure::Kind::Unavailable, 0 };
                break;
            }
            ProviderCall const call { user_message, instructions, lane, context, messages_wire, assistive, !messages_wire, request.chain,
                request.services };
            bool retryable = true;
            std::optional<Error> error;
            if (messages_wire) {
                auto deadline = request.services.attempt_deadline ? request.services.attempt_deadline(execution.attempt_timeout)
                                                                  : wait_for(execution.attempt_timeout);
                auto limited = co_await with_deadline(call_provider_once(call), std::move(deadline));
                if (!limited) {
                    failure = FormattingFailure { FormattingFailure::Kind::Timeout, 0 };
                    log::warn(target, "LLM {} attempt {}/{} timed out after {}", transport, count + 1, max_retries + 1,
                        format_duration(execution.attempt_timeout));
                } else if (*limited) {
                    output = std::move(**limited);
                } else {
                    error = std::move(*limited).error();
                }
            } else {
                auto result = co_await call_provider_once(call);
                if (result)
                    output = std::move(*result);
                else
                    error = std::move(result).error();
            }
            if (error) {
                failure = FormattingFailure::from_error(*error);
                retryable = should_retry_provider_error(*error);
                log::warn(target, "LLM {} attempt {}/{} failed: {}", transport, count + 1, max_retries + 1, error->to_string());
                if (!chain_reset_done && is_stale_chain_error(*error)) {
                    log::warn(target, "stale conversation chain: dropping stored response_id and retrying unchained");
                    state::reset_conversation_for_mode(mode);
                    forget_rejected_predecessor(mode, request.chain);
                    chain_reset_done = true;
                    continue;
                }
            }
            if (!output) {
                if (retryable) {
                    ++count;
                    continue;
                }
                log::warn(target, "Provider returned deterministic empty-content error; skipping retries");
                break;
            }
        }

        // 8. Judge the output.
        auto const& answer = output->text;
        if (assistive && has_refusal_marker(answer)) {
            log::warn(target, "AI returned refusal response, returning raw input instead");
            co_return returned_input(text, FormattingStatus::Failed, FormattingFailure { FormattingFailure::Kind::ProviderResponse, 0 });
        }
        bool const same = is_effectively_same(text, answer);
        if (assistive && same) {
            log::warn(target, "Assistive mode returned content-matching output (not expanded)");
            if (count < max_retries) {
                log::info(target, "Triggering retry...");
                ++count;
                continue;
            }
            log::warn(target, "Vez retries reached, accepting output.");
            co_return AiFormatChannelsResult { answer, std::nullopt, FormattingStatus::Failed,
                FormattingFailure { FormattingFailure::Kind::ProviderResponse, 0 } };
        }
        if (!assistive && answer == text) {
            log::info(target, "Formatting mode returned AI No-op (raw echo)");
            co_return returned_input(text, FormattingStatus::Unchanged);
        }
        log::info(target, "Formatted via AI ({} -> {} chars, assistive={}, content_match={}, raw_like={}) model={} policy={} prompt={} prompt_sha256={}",
            code_point_count(text), code_point_count(answer), assistive, same, same, model_label, config::as_str(snapshot.formatting_policy),
            assistive ? "assistive" : "formatting", prompt->composed_sha256);
        co_return AiFormatChannelsResult { std::move(output->text), std::move(output->reasoning), FormattingStatus::Applied, std::nullopt };
    }
    log::warn(target, "All AI providers/retries failed, returning cleaned text");
    co_return returned_input(text, FormattingStatus::Failed, failure);
}

asio::awaitable<AiFormatResult> format_text_with_status_for_policy(FormatRequest const& request)
{
    FormatRequest quiet { request.text, request.snapshot, request.language, nullptr, nullptr, request.max_executor, request.turn_id,
        request.assistive, request.chain, request.services };
    auto result = co_await format_text_with_status_channels_for_policy(quiet);
    co_return AiFormatResult { std::move(result.text), std::move(result.reasoning), result.status };
}

} // namespace palavo::llm
