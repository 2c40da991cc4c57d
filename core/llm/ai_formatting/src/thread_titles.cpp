/*
 * Asks the formatting lane's provider for a short conversation title, and runs a sample text
 * through the formatter to report how the lane behaves. For a title, generate_thread_title()
 * resolves endpoint and key, sends one request under a time limit and cleans the model's answer
 * into a single line. probe_formatting() instead fills a FormattingProbe from the settings
 * snapshot and then from a real formatting pass. Title failures come back as errors, while the
 * probe reports a timeout or failure as a status in its result.
 */
#include <palavo/ai_formatting/thread_titles.h>

#include "http_json.h"
#include "time_limit.h"

#include <palavo/base/code_points.h>
#include <palavo/base/enum_names.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/time.h>
#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/llm_client/co_try.h>
#include <palavo/llm_streaming/responses_output.h>

#include <nlohmann/json.hpp>

namespace palavo::llm {

namespace asio = boost::asio;
using config::RuntimeLlmLane;
using config::RuntimeSettingsSnapshot;

namespace {

constexpr std::string_view target = "palavo::llm::titles";

} // namespace

// Strips the decoration models tend to add, in a fixed order: whitespace, one list marker, one
// pair of quotes or emphasis marks, then length. For example, 1. **Trip plans** loses the number
// first and the asterisks next, leaving Trip plans. Returns none when nothing is left.
std::optional<std::string> sanitize_thread_title(std::string_view raw)
{
    auto title = collapse_whitespace(raw);
    if (title.empty())
        return std::nullopt;
    // One leading list marker.
    bool marker = false;
    for (std::string_view prefix : { "- ", "* ", "• ", "– ", "— " }) {
        if (title.starts_with(prefix)) {
            title.erase(0, prefix.size());
            marker = true;
            break;
        }
    }
    // Numbering is looked at only when no bullet was removed, so "- 1. Plans" keeps its "1.".
    if (!marker) {
        std::size_t digits = 0;
        while (digits < title.size() && title[digits] >= '0' && title[digits] <= '9')
            ++digits;
        if (digits > 0) {
            // Digits go only together with ". " or ")" after them, so a title such as "2024
            // budget" keeps its year.
            if (title.compare(digits, 2, ". ") == 0)
                title.erase(0, digits + 2);
            else if (title.compare(digits, 1, ")") == 0)
                title.erase(0, digits + 1);
        }
    }
    title = std::string(trim(title));
    // One pair of surrounding marks.
    std::pair<std::string_view, std::string_view> const pairs[] = { { "**", "**" }, { "__", "__" }, { "\"", "\"" }, { "'", "'" },
        { "`", "`" }, { "“", "”" }, { "„", "”" } };
    for (auto [open, close] : pairs) {
        // The closing mark is sought after the opening one, so a lone quote character is not taken
        // as both ends and the length below cannot go negative.
        if (title.starts_with(open) && std::string_view(title).substr(open.size()).ends_with(close)) {
            title = title.substr(open.size(), title.size() - open.size() - close.size());
            break;
        }
    }
    title = collapse_whitespace(trim(title));
    if (title.empty())
        return std::nullopt;
    // The limit is 72 code points, not bytes, so a multi-byte character is never split. The second
    // trim removes a space the cut may leave at the end.
    auto kept = std::string(trim(code_point_prefix(title, 72)));
    if (kept.empty())
        return std::nullopt;
    return kept;
}

// A missing key is an error only for an account lane. Other lanes go on without one, and
// request_thread_title() then leaves out the key headers. An account lane that also has a stored
// key is accepted.
Result<ThreadTitleProvider> resolve_thread_title_provider(RuntimeLlmLane const& lane)
{
    if (auto reason = lane.request_unavailable_reason())
        return std::unexpected(Error(*reason, ErrorKind::unavailable));
    auto key = lane.credential.request_api_key();
    if (!key && lane.account_auth)
        return err(ErrorKind::unavailable, "Thread titles need a stored API key on the formatting lane; the signed-in {} account serves formatting only",
            lane.provider_display_name());
    return ThreadTitleProvider { lane.endpoint(), lane.model, std::move(key), lane.provider.wire };
}

// Builds the body in the dialect of the provider's wire, posts it once and returns the raw title
// text. The Messages form uses system, messages and max_tokens where the Responses form uses
// instructions, input and max_output_tokens; the reply is parsed along the same split.
asio::awaitable<Result<std::string>> request_thread_title(ThreadTitleProvider const& provider, std::string const& conversation,
    FormattingServices const& services)
{
    auto const key = provider.api_key.value_or("");
    nlohmann::ordered_json body;
    client::Headers headers;
    bool const messages = provider.wire == WireFamily::AnthropicMessages;
    if (messages) {
        headers.emplace_back("anthropic-version", "2023-06-01");
        headers.emplace_back("Content-Type", "application/json");
        if (provider.api_key)
            headers.emplace_back("x-api-key", key);
        body["model"] = provider.model;
        body["system"] = thread_title_prompt;
        body["messages"] = nlohmann::ordered_json::array({ nlohmann::ordered_json { { "role", "user" },
            { "content", nlohmann::ordered_json::array({ nlohmann::ordered_json { { "type", "text" }, { "text", conversation } } }) } } });
        body["max_tokens"] = 24;
    } else {
        headers.emplace_back("Content-Type", "application/json");
        if (provider.api_key) {
            headers.emplace_back("Authorization", fmt::format("Bearer {}", key));
            headers.emplace_back("x-api-key", key);
        }
        body["model"] = provider.model;
        body["input"] = nlohmann::ordered_json::array({ nlohmann::ordered_json { { "role", "user" },
            { "content", nlohmann::ordered_json::array({ nlohmann::ordered_json { { "type", "input_text" }, { "text", conversation } } }) } } });
        body["instructions"] = thread_title_prompt;
        body["max_output_tokens"] = 24;
    }
    // Invalid UTF-8 in the conversation becomes U+FFFD instead of making dump() throw.
    auto const text = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    JsonPost post { services, provider.endpoint, headers, text, key };
    auto reply = co_await post_json(post);
    if (!reply)
        co_return std::unexpected(std::move(reply).error().context(messages ? "Thread title Anthropic request failed" : "Thread title Responses request failed"));
    if (!reply->ok() && messages)
        co_return err("Thread title Anthropic HTTP {} - {}", reply->status_line, reply->body);
    if (!reply->ok())
        co_return err("Thread title HTTP {} - {}", reply->status_line, reply->body);
    if (messages) {
        auto parsed = parse_anthropic_response(reply->body);
        if (!parsed)
            co_return std::unexpected(std::move(parsed).error().context("Failed to parse thread title Anthropic response"));
        // A refusal arrives in a successful HTTP reply, so it has to be caught here before its
        // text could pass as a title.
        if (parsed->stop_reason == "refusal")
            co_return err("Anthropic refusal stop (id: {}): {}", anthropic_response_id(*parsed), anthropic_stop_detail(*parsed));
        co_return extract_anthropic_text(*parsed);
    }
    auto parsed = parse_responses_response(reply->body);
    if (!parsed)
        co_return std::unexpected(std::move(parsed).error().context("Failed to parse thread title Responses response"));
    co_return extract_output_channels(parsed->output).text;
}

asio::awaitable<Result<std::string>> generate_thread_title_with_provider(ThreadTitleProvider const& provider, std::string const& conversation,
    FormattingServices const& services, std::chrono::milliseconds limit)
{
    auto result = co_await with_time_limit(request_thread_title(provider, conversation, services), limit);
    // An empty outer optional means the limit ran out. Otherwise the inner Result, value or error,
    // is passed on as it is.
    if (!result)
        co_return err(ErrorKind::timeout, "Thread title request timed out after 8 seconds");
    co_return std::move(*result);
}

// There are three outcomes: an error, a title, or success without a title. The last covers both a
// blank conversation, for which no request is sent, and an answer that sanitize_thread_title()
// reduces to nothing.
asio::awaitable<Result<std::optional<std::string>>> generate_thread_title(RuntimeSettingsSnapshot const& snapshot,
    std::string const& conversation, FormattingServices const& services)
{
    if (trim(conversation).empty())
        co_return std::optional<std::string>();
    auto provider = CO_TRY(resolve_thread_title_provider(snapshot.formatting_lane));
    auto raw = co_await generate_thread_title_with_provider(provider, conversation, services);
    if (!raw)
        co_return std::unexpected(std::move(raw).error());
    co_return sanitize_thread_title(*raw);
}

namespace {
// In the order of FormattingProbe::Status.
constexpr std::string_view probe_status_names[] = { "applied", "unchanged", "skipped", "failed", "timed_out" };
// Breaks the build when the table and the enum differ in length, provided TimedOut stays the last
// value. The order is not checked here.
static_assert(std::size(probe_status_names) == std::size_t(FormattingProbe::Status::TimedOut) + 1);
} // namespace

std::string_view as_str(FormattingProbe::Status status) { return enum_name(probe_status_names, status, "failed"); }

// Settings are copied into the probe before anything is sent, so a skipped or timed-out probe
// still tells which provider, model and host it concerned.
asio::awaitable<FormattingProbe> probe_formatting(std::shared_ptr<RuntimeSettingsSnapshot const> snapshot, std::optional<std::string> sample,
    std::optional<std::string> language, FormattingServices const& services)
{
    FormattingProbe probe;
    probe.input = sample && !sample->empty() ? *sample : std::string(builtin_probe_sample);
    // One attempt's timeout limits the whole pass here, so retries have to fit into it as well.
    probe.deadline = snapshot->formatter.attempt_timeout;
    auto const now = now_unix_ms();
    // A clock before 1970 gives a negative value, which would wrap to a huge number in the
    // unsigned field.
    probe.checked_at_unix_ms = now < 0 ? 0 : static_cast<std::uint64_t>(now);

    auto const& lane = snapshot->formatting_lane;
    probe.provider = lane.provider_display_name();
    probe.model = lane.model;
    probe.credential_source = lane.account_auth ? "account" : "api_key_or_key_optional";
    std::string endpoint = lane.endpoint();
    // An account lane may be routed to another endpoint, and the probe should name the host of
    // that route.
    if (lane.account_auth && lane.vendor())
        if (auto route = services.accounts->account_responses_route(*lane.vendor()))
            endpoint = route->endpoint;
    auto host = endpoint_host(endpoint);
    if (endpoint.find("://") != std::string::npos && !host.empty())
        probe.endpoint_host = host;

    auto reasoning_label = [&] {
        auto ladder = reasoning_ladder(lane);
        // The rung is clamped to the ladder: rung 5 on a ladder of three labels gives the last
        // one, index 2.
        return ladder[std::min(reasoning_rung(lane), ladder.size() - 1)];
    };
    auto const policy = snapshot->formatting_policy;
    // These two policies end the probe without a formatting pass; the sample comes back as the
    // output.
    if (policy == config::FormattingPolicy::Off || policy == config::FormattingPolicy::Vez) {
        probe.status = FormattingProbe::Status::Skipped;
        probe.output = probe.input;
        probe.reasoning = reasoning_label();
        co_return probe;
    }
    auto const started = std::chrono::steady_clock::now();
    // The fields are positional: no fragment callback, no executor, an empty turn id and not
    // assistive. Being not assistive, a sample below ten characters is skipped.
    FormatRequest request { probe.input, snapshot, language, nullptr, nullptr, nullptr, {}, false, nullptr, services };
    auto result = co_await with_time_limit(format_text_with_status_channels_for_policy(request), probe.deadline);
    probe.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (!result) {
        probe.status = FormattingProbe::Status::TimedOut;
        probe.failure = FormattingFailure { FormattingFailure::Kind::Timeout, 0 };
    } else {
        // The two enums order their values differently, with Failed at 1 in FormattingStatus and 3
        // in the probe's, so a cast would mislabel results. There is no default, so a new status
        // needs its own case.
        switch (result->status) {
        case FormattingStatus::Applied: probe.status = FormattingProbe::Status::Applied; break;
        case FormattingStatus::Failed: probe.status = FormattingProbe::Status::Failed; break;
        case FormattingStatus::Skipped: probe.status = FormattingProbe::Status::Skipped; break;
        case FormattingStatus::Unchanged: probe.status = FormattingProbe::Status::Unchanged; break;
        }
        probe.output = std::move(result->text);
        probe.failure = result->failure;
    }
    probe.reasoning = reasoning_label();
    log::info(target, "Formatting probe: status={} elapsed={}ms provider={} model={}", as_str(probe.status), probe.elapsed.count(),
        probe.provider, probe.model);
    co_return probe;
}

} // namespace palavo::llm
