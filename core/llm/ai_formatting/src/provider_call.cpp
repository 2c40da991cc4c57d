/*
 * Sends one formatting request to an LLM provider and returns the answer text with optional
 * reasoning. call_provider_once hands a Messages call to the Anthropic path; otherwise it resolves
 * a credential and either streams or posts a Responses request. Two retries are nested on the
 * Responses side: within an attempt, a rejected previous_response_id is dropped and the request is
 * repeated once, and around the attempts a refused reasoning effort moves on to the next rung of a
 * ladder. The rung reached is shared by the whole process under a mutex, while finished Responses
 * turns are recorded through call.chain.
 */
#include <palavo/ai_formatting/provider_call.h>

#include "http_json.h"

#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/llm_client/co_try.h>
#include <palavo/llm_streaming/responses_output.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>

namespace palavo::llm {

namespace asio = boost::asio;
using config::RuntimeLlmLane;

namespace {

constexpr std::string_view target = "palavo::llm::formatting";

// A variable that is set but empty yields an empty string, not nullopt. get_temperature depends on
// that difference.
std::optional<std::string> env_text(char const* name)
{
    char const* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

// Maps a reasoning_rung_key to the ladder index last reached for it. Hold the mutex for any access
// to rungs. Entries are not removed, so a refusal is remembered until the process ends.
struct RungMap {
    std::mutex mutex;
    std::map<std::string, std::size_t> rungs;
};

RungMap& formatting_reasoning_rung()
{
    static RungMap map;
    return map;
}

std::string rung_label(std::optional<std::string> const& rung, std::string_view none) { return rung ? *rung : std::string(none); }

std::string temp_label(std::optional<float> temperature) { return temperature ? fmt::format("{}", *temperature) : std::string("none"); }

std::string_view mode_name(bool assistive) { return assistive ? "assistive" : "formatting"; }

AiMode chain_mode(ProviderCall const& call) { return call.assistive ? AiMode::Assistive : AiMode::Formatting; }

// The credential a lane sends and whether it is the signed-in account's token.
using LaneAuth = std::pair<std::string, bool>;

// Both flags are passed on to responses_chain_request. unchained is set just for the account
// route, whose turns are stored without a response id.
struct ChainForm {
    bool stream;
    bool unchained;
};

ResponsesRequest chain_request(ProviderCall const& call, ChainForm form, std::optional<std::string> const& effort)
{
    return responses_chain_request(call.user_text, call.instructions, chain_mode(call), call.lane.model, form.stream, form.unchained,
        effort, call.chain);
}

// The request again without the predecessor the provider rejected.
ResponsesRequest unchained_retry(ProviderCall const& call, std::string_view retrying, ChainForm form, std::optional<std::string> const& effort)
{
    auto const mode = chain_mode(call);
    log::warn(target, "Clearing rejected previous_response_id for {} and retrying {}", debug_name(mode), retrying);
    // This has to come before chain_request, which reads call.chain again; in the other order the
    // retry could carry the same rejected id.
    forget_rejected_predecessor(mode, call.chain);
    return chain_request(call, form, effort);
}

// Runs a Responses call over SSE. A route exists only when the credential is an account token and
// the lane has a vendor; it then replaces the lane's endpoint, adds its own headers and makes the
// request unchained.
asio::awaitable<Result<ProviderOutput>> streamed_call(ProviderCall const& call, LaneAuth const& auth, std::optional<std::string> const& effort)
{
    auto const& lane = call.lane;
    auto const mode = chain_mode(call);
    std::string const& credential = auth.first;
    bool const account = auth.second;
    std::optional<AccountRoute> route;
    if (account && lane.vendor())
        route = call.services.accounts->account_responses_route(*lane.vendor());
    std::string const endpoint = route ? route->endpoint : lane.endpoint();
    client::Headers const extra = route ? route->headers : client::Headers {};
    auto const temperature = route ? std::nullopt : get_temperature(call.assistive);
    log::info(target, "SSE request chain: endpoint={}, model={}, mode={}, temp={}", client::redact_url(endpoint), lane.model,
        mode_name(call.assistive), temp_label(temperature));
    log::info(target, "SSE streaming to {} for {} (temp={})", client::redact_url(endpoint), mode_name(call.assistive), temp_label(temperature));

    bool const unchained = route.has_value();
    auto request = chain_request(call, ChainForm { .stream = true, .unchained = unchained }, effort);
    ResponsesStreamingManager manager(call.services.client, endpoint, credential, call.context.callbacks, call.context.attempt_timeout,
        call.context.inter_chunk_timeout);
    // Settings go on manager before it is moved into streaming, which does the sending from here
    // on.
    manager.bearer_only = account;
    manager.with_limits(call.services.stream_limits);
    ResponsesStreamingManager streaming = std::move(manager).with_extra_headers(extra);

    auto body = request.to_json();
    auto result = co_await streaming.stream(body);
    // Without a previous_response_id in the request there is nothing to drop, and a retry would
    // send the same thing again. The retry happens at most once; if it fails too, its error is
    // returned.
    if (!result && request.previous_response_id && is_stale_chain_error(result.error())) {
        request = unchained_retry(call, "SSE unchained", ChainForm { .stream = true, .unchained = unchained }, effort);
        body = request.to_json();
        result = co_await streaming.stream(body);
    }
    if (!result)
        co_return std::unexpected(std::move(result).error());
    auto& output = *result;
    // The turn's text is recorded in all three branches, but a response id only when there is no
    // route and the provider sent a non-empty one. The other two pass nullopt.
    if (route) {
        remember_completed_turn(mode, call.user_text, output.text, std::nullopt, call.chain);
        log::info(target, "SSE complete on the account backend for {}; no chain id retained", debug_name(mode));
    } else if (output.response_id && !output.response_id->empty()) {
        remember_completed_turn(mode, call.user_text, output.text, output.response_id, call.chain);
        log::info(target, "SSE complete, response_id ({}): {}", debug_name(mode), *output.response_id);
    } else {
        remember_completed_turn(mode, call.user_text, output.text, std::nullopt, call.chain);
        if (request.previous_response_id)
            log::info(target, "SSE complete without response_id for {}; keeping previous_response_id={}", debug_name(mode),
                *request.previous_response_id);
        else
            log::info(target, "SSE complete without response_id for {}; no previous_response_id to keep", debug_name(mode));
    }
    // The text is moved out last because remember_completed_turn above still reads it.
    co_return ProviderOutput { std::move(output.text), std::move(output.reasoning) };
}

// Runs a Responses call as a single POST. HTTP failures arrive here as a reply with a status, not
// as an error, so the stale-chain check looks at the reply body instead of an Error.
asio::awaitable<Result<ProviderOutput>> one_shot_call(ProviderCall const& call, LaneAuth const& auth, std::optional<std::string> const& effort)
{
    auto const& lane = call.lane;
    auto const mode = chain_mode(call);
    std::string const& credential = auth.first;
    bool const account = auth.second;
    // Refused before anything is sent, since the account route takes streamed requests only.
    if (account && lane.vendor() && call.services.accounts->account_responses_route(*lane.vendor()))
        co_return err("The signed-in {} account accepts only streamed Responses requests", lane.provider_display_name());
    auto const temperature = get_temperature(call.assistive);
    log::info(target, "LLM request chain: endpoint={}, model={}, mode={}, temp={}", client::redact_url(lane.endpoint()), lane.model,
        mode_name(call.assistive), temp_label(temperature));
    log::info(target, "Calling LLM endpoint {} for {} (temp={})", client::redact_url(lane.endpoint()), mode_name(call.assistive),
        temp_label(temperature));

    auto request = chain_request(call, ChainForm { .stream = false, .unchained = false }, effort);
    client::Headers headers;
    headers.emplace_back("Content-Type", "application/json");
    // A blank credential sends no authentication header at all. An API key goes out under both
    // header names, an account token only as a bearer token.
    if (!trim(credential).empty()) {
        headers.emplace_back("Authorization", fmt::format("Bearer {}", credential));
        if (!account)
            headers.emplace_back("x-api-key", credential);
    }
    auto body = request.to_json();
    // post refers to body rather than copying it, so assigning a new body below is enough for the
    // second post_json to send the rebuilt request.
    JsonPost post { call.services, lane.endpoint(), headers, body, credential };
    auto reply = co_await post_json(post);
    if (!reply)
        co_return std::unexpected(std::move(reply).error().context("Request failed"));
    if (!reply->ok() && request.previous_response_id && is_stale_chain_text(reply->body)) {
        request = unchained_retry(call, "unchained", ChainForm { .stream = false, .unchained = false }, effort);
        body = request.to_json();
        reply = co_await post_json(post);
        if (!reply)
            co_return std::unexpected(std::move(reply).error().context("Request failed"));
    }
    // The provider's own message has to stay in this error text: is_reasoning_param_rejected
    // searches it to decide whether call_provider_once tries the next rung.
    if (!reply->ok())
        co_return err("HTTP {} - {}", reply->status_line, reply->body);
    auto parsed = parse_responses_response(reply->body);
    if (!parsed)
        co_return std::unexpected(std::move(parsed).error().context("Failed to parse response"));
    auto channels = extract_output_channels(parsed->output);
    // A 2xx reply without text is a failure. Returning here also keeps the empty turn from being
    // recorded in the chain.
    if (channels.text.empty())
        co_return err("No text content in response (id: {})", parsed->id.value_or("unknown"));
    remember_completed_turn(mode, call.user_text, channels.text, parsed->id, call.chain);
    log::info(target, "Response id ({}): {}", debug_name(mode), parsed->id.value_or("none"));
    co_return ProviderOutput { std::move(channels.text), std::move(channels.reasoning) };
}

// Sends a single Messages request with the lane's API key. It uses neither call.chain nor the
// reasoning ladder, so there is no retry here and no turn is remembered.
asio::awaitable<Result<ProviderOutput>> anthropic_call(ProviderCall const& call)
{
    auto const& lane = call.lane;
    auto credential = co_await lane_request_credential(lane, true);
    if (!credential)
        co_return std::unexpected(std::move(credential).error());
    auto const key = credential->value_or("");
    auto const policy = capability_policy(ProviderKind::AnthropicMessages, lane.model);
    // The model's capability policy decides whether a temperature may be sent; if not, the
    // environment setting is ignored.
    auto const temperature = policy.temperature ? get_temperature(call.assistive) : std::nullopt;
    auto const max_tokens = env_u32("PALAVO_ANTHROPIC_MAX_TOKENS", 8192);
    log::info(target, "Anthropic Messages request: endpoint={}, model={}, mode={}, temp={}, max_tokens={}", client::redact_url(lane.endpoint()),
        lane.model, mode_name(call.assistive), temp_label(temperature), max_tokens);

    nlohmann::ordered_json body;
    body["model"] = lane.model;
    if (!trim(call.instructions).empty())
        body["system"] = call.instructions;
    // The conversation is one user message with one text block. Earlier turns are not included.
    body["messages"] = nlohmann::ordered_json::array(
        { nlohmann::ordered_json { { "role", "user" }, { "content", nlohmann::ordered_json::array({ nlohmann::ordered_json { { "type", "text" }, { "text", call.user_text } } }) } } });
    body["max_tokens"] = max_tokens;
    // Going through text keeps the short decimal form. Widening the float 0.7 directly would put
    // 0.699999988079071 in the JSON, while formatting gives "0.7", which stod reads as the double
    // 0.7.
    if (temperature)
        body["temperature"] = std::stod(fmt::format("{}", *temperature));

    client::Headers headers { { "anthropic-version", "2023-06-01" }, { "Content-Type", "application/json" } };
    if (!trim(key).empty())
        headers.emplace_back("x-api-key", key);
    // With the replace handler, invalid UTF-8 in the user text or instructions becomes U+FFFD; the
    // default handler would throw from dump.
    auto text = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    JsonPost post { call.services, lane.endpoint(), headers, text, key };
    auto reply = co_await post_json(post);
    if (!reply)
        co_return std::unexpected(std::move(reply).error().context("Anthropic request failed"));
    if (!reply->ok())
        co_return err("Anthropic HTTP {} - {}", reply->status_line, reply->body);
    auto parsed = parse_anthropic_response(reply->body);
    if (!parsed)
        co_return std::unexpected(std::move(parsed).error().context("Failed to parse Anthropic response"));
    // Checked before the text is extracted, so any partial answer that came with a refusal is
    // discarded. An absent stop_reason compares unequal and passes.
    if (policy.refusal_stop && parsed->stop_reason == "refusal")
        co_return err("Anthropic refusal stop (id: {}): {}", anthropic_response_id(*parsed), anthropic_stop_detail(*parsed));
    auto answer = extract_anthropic_text(*parsed);
    if (answer.empty())
        co_return err("No text content in Anthropic response (id: {}, stop_reason: {})", anthropic_response_id(*parsed),
            anthropic_stop_detail(*parsed));
    // A reply that hit the token limit is reported as an error even though it has text, so callers
    // never receive half an answer. A reply with no text has already failed above with its stop
    // detail.
    if (parsed->stop_reason == "max_tokens")
        co_return err("Anthropic response truncated by max_tokens (id: {})", anthropic_response_id(*parsed));
    co_return ProviderOutput { std::move(answer), std::nullopt };
}

} // namespace

// Built on the first call and shared by later ones, together with the client from get_client.
FormattingServices const& default_formatting_services()
{
    static FormattingServices services { get_client(), signed_in_account_access(), StreamLimits {} };
    return services;
}

std::shared_ptr<client::HttpClient> get_client()
{
    // The lambda runs once, on first use. The timeout variables are read at that moment, so
    // changing them later has no effect on the running process.
    static auto client = [] {
        client::HttpClientOptions options;
        options.total_timeout = duration_from_env_ms("PALAVO_AI_CLIENT_TIMEOUT_MS", 90000);
        options.connect_timeout = duration_from_env_ms("PALAVO_AI_CONNECT_TIMEOUT_MS", 5000);
        options.pool_idle_timeout = duration_from_env_ms("PALAVO_AI_POOL_IDLE_TIMEOUT_MS", 90000);
        options.tcp_keepalive = duration_from_env_ms("PALAVO_AI_TCP_KEEPALIVE_MS", 30000);
        return client::HttpClient::create(options);
    }();
    return client;
}

// Walks the reasoning ladder until a call succeeds, fails for some other reason, or runs out of
// rungs. With rungs {"high", no field}, a refusal of "high" leads to one more request without the
// field, and that result is returned whatever it is.
asio::awaitable<Result<ProviderOutput>> call_provider_once(ProviderCall const& call)
{
    if (call.messages_wire)
        co_return co_await anthropic_call(call);
    auto ladder = call.assistive ? std::vector<std::optional<std::string>> { std::nullopt } : reasoning_ladder(call.lane);
    // The stored rung can lie past the end of this ladder. An assistive call has a single rung,
    // yet shares its key with formatting calls on the same lane; a stored 1 is clamped to 0 here.
    auto rung = std::min(reasoning_rung(call.lane), ladder.size() - 1);
    for (;;) {
        auto const& effort = ladder[rung];
        // Two statements, not a conditional expression: GCC 12 destroys a
        // result awaited in one branch of `?:` twice.
        Result<ProviderOutput> result = std::unexpected(Error("no call made"));
        // Resolved again for each rung, so a retry does not reuse the credential from the previous
        // attempt.
        auto auth = co_await resolve_lane_auth(call.lane, call.services);
        if (!auth)
            result = std::unexpected(std::move(auth).error());
        else if (call.stream)
            result = co_await streamed_call(call, *auth, effort);
        else
            result = co_await one_shot_call(call, *auth, effort);
        // rung + 1 is tested before the increment, so ladder[rung] stays in range below.
        if (result || rung + 1 >= ladder.size() || !is_reasoning_param_rejected(result.error()))
            co_return result;
        ++rung;
        // effort still refers to the refused entry, because the reference was bound before rung
        // was incremented.
        log::warn(target, "Formatting provider refused its reasoning effort; asking again (model={}, refused={}, next={})", call.lane.model,
            rung_label(effort, "-"), rung_label(ladder[rung], "no field"));
        // Stored before the next attempt has run, so later calls on this lane start here and skip
        // the refused effort.
        remember_reasoning_rung(call.lane, rung);
    }
}

// Returns the credential and whether it is an account token. Account login applies only if the
// lane asks for it and has a vendor; otherwise the lane's key is used, with a missing key becoming
// an empty string.
asio::awaitable<Result<std::pair<std::string, bool>>> resolve_lane_auth(RuntimeLlmLane const& lane, FormattingServices const& services)
{
    std::optional<ProviderKind> account_vendor = lane.account_auth ? lane.vendor() : std::nullopt;
    // Called for account lanes too, with want_key false, because it also checks whether the lane
    // can take requests at all.
    auto key = co_await lane_request_credential(lane, !account_vendor.has_value());
    if (!key)
        co_return std::unexpected(std::move(key).error());
    if (!account_vendor)
        co_return std::pair { key->value_or(""), false };
    auto token = co_await services.accounts->access_token(*account_vendor);
    if (!token)
        co_return err("{} account authentication failed: {}", provider_kind::display_name(*account_vendor), token.error().to_string());
    co_return std::pair { std::move(*token), true };
}

// Returns an error if the lane is unavailable, nullopt if no key was wanted, and otherwise the
// result of the key lookup.
asio::awaitable<Result<std::optional<std::string>>> lane_request_credential(RuntimeLlmLane const& lane, bool want_key)
{
    // The lambda captures by reference and its coroutine runs on the pool. It is a named local so
    // that it and its captures outlive the co_await below.
    auto request = [&]() -> asio::awaitable<Result<std::optional<std::string>>> {
        if (auto reason = lane.request_unavailable_reason())
            co_return std::unexpected(Error(*reason, ErrorKind::unavailable));
        if (!want_key)
            co_return std::optional<std::string>();
        co_return lane.credential.request_api_key();
    };
    // The availability check and key lookup run on the blocking pool, so a slow lookup does not
    // hold up the caller's executor.
    auto& pool = client::blocking_pool();
    co_return co_await asio::co_spawn(pool, request, asio::use_awaitable);
}

// The mode's own variable takes precedence over LLM_TEMPERATURE. Blank text there means no
// temperature and ends the search, while text that is not a number falls through: "abc" with
// LLM_TEMPERATURE=0.7 gives 0.7, but an empty value gives nullopt.
std::optional<float> get_temperature(bool assistive)
{
    for (char const* name : { assistive ? "LLM_ASSISTIVE_TEMPERATURE" : "LLM_FORMATTING_TEMPERATURE", "LLM_TEMPERATURE" }) {
        auto value = env_text(name);
        if (!value)
            continue;
        auto text = trim(*value);
        if (text.empty())
            return std::nullopt;
        float parsed = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        if (ec == std::errc() && end == text.data() + text.size())
            return parsed;
    }
    return std::nullopt;
}

// The whole value must be a decimal number that fits 32 bits. "4096" is accepted; "4096x", "
// 4096", "-1" and "4294967296" all give the fallback.
std::uint32_t env_u32(char const* name, std::uint32_t fallback)
{
    auto value = env_text(name);
    if (!value)
        return fallback;
    std::uint32_t parsed = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), parsed);
    return ec == std::errc() && end == value->data() + value->size() && !value->empty() ? parsed : fallback;
}

// Takes whole milliseconds without a unit: "1500" is 1.5 seconds, while "1.5s" gives the fallback.
std::chrono::milliseconds duration_from_env_ms(char const* name, std::uint64_t fallback_ms)
{
    auto value = env_text(name);
    std::uint64_t parsed = fallback_ms;
    if (value && !value->empty()) {
        std::uint64_t candidate = 0;
        auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), candidate);
        if (ec == std::errc() && end == value->data() + value->size())
            parsed = candidate;
    }
    // The cap keeps a huge unsigned value from turning negative in the cast to a signed count.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(parsed, INT64_MAX / 2)));
}

// Lists the efforts to try in order; nullopt means leaving the field out. Each ladder ends in
// nullopt and is never empty, which call_provider_once needs when it computes size() - 1.
std::vector<std::optional<std::string>> reasoning_ladder(RuntimeLlmLane const& lane)
{
    if (!lane.reasoning)
        return { std::nullopt };
    std::string effort(reasoning_effort::as_str(*lane.reasoning));
    // A lane set to no reasoning tries "low" before dropping the field, so its ladder has three
    // rungs instead of two.
    if (*lane.reasoning == ReasoningEffort::None)
        return { effort, std::string("low"), std::nullopt };
    return { effort, std::nullopt };
}

// The configured effort is part of the key because an index has meaning only within the ladder
// built from that effort. Changing endpoint, model or effort therefore starts again at rung 0.
std::string reasoning_rung_key(RuntimeLlmLane const& lane)
{
    return fmt::format("{}\n{}\n{}", lane.endpoint(), lane.model, lane.reasoning ? std::string(reasoning_effort::as_str(*lane.reasoning)) : std::string("-"));
}

// A lane with no recorded refusal starts at 0, its configured effort.
std::size_t reasoning_rung(RuntimeLlmLane const& lane)
{
    auto& map = formatting_reasoning_rung();
    std::lock_guard lock(map.mutex);
    auto it = map.rungs.find(reasoning_rung_key(lane));
    return it == map.rungs.end() ? 0 : it->second;
}

void remember_reasoning_rung(RuntimeLlmLane const& lane, std::size_t index)
{
    auto& map = formatting_reasoning_rung();
    std::lock_guard lock(map.mutex);
    map.rungs[reasoning_rung_key(lane)] = index;
}

// Works on the rendered error text, so it depends on the provider's message surviving in the
// error.
bool is_reasoning_param_rejected(Error const& error) { return is_reasoning_param_rejection(error.to_string()); }

// Only a reply that is not a JSON object, or lacks a content array, is an error. Other fields are
// optional, and one of the wrong type counts as absent: a numeric id becomes nullopt.
Result<AnthropicMessagesResponse> parse_anthropic_response(std::string_view json)
{
    // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
    // check catches.
    auto value = nlohmann::json::parse(json, nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return err(ErrorKind::corrupt, "response is not a JSON object");
    AnthropicMessagesResponse out;
    auto text_of = [](nlohmann::json const& object, char const* key) -> std::optional<std::string> {
        auto it = object.find(key);
        if (it == object.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    out.id = text_of(value, "id");
    auto content = value.find("content");
    if (content == value.end() || !content->is_array())
        return err(ErrorKind::corrupt, "missing field `content`");
    // Entries that are not objects are skipped. A block without a type gets an empty one, which
    // extract_anthropic_text then passes over.
    for (auto const& block : *content) {
        if (!block.is_object())
            continue;
        out.content.push_back({ text_of(block, "type").value_or(""), text_of(block, "text") });
    }
    out.stop_reason = text_of(value, "stop_reason");
    // Kept as serialized JSON, since it is used only for error messages; an explicit null counts
    // as absent.
    if (auto details = value.find("stop_details"); details != value.end() && !details->is_null())
        out.stop_details = details->dump();
    return out;
}

// Joins text blocks without a separator, dropping blank ones and trimming only the outer ends.
// "Hello ", " " and "world" give "Hello world". An empty result tells anthropic_call that there
// was no usable text.
std::string extract_anthropic_text(AnthropicMessagesResponse const& response)
{
    std::string out;
    for (auto const& block : response.content)
        if (block.type == "text" && block.text && !trim(*block.text).empty())
            out += *block.text;
    return std::string(trim(out));
}

std::string anthropic_response_id(AnthropicMessagesResponse const& response) { return response.id.value_or("unknown"); }

// Prefers the detailed stop_details JSON, then the plain stop_reason, then a fixed phrase, so
// error messages always have something to show.
std::string anthropic_stop_detail(AnthropicMessagesResponse const& response)
{
    if (response.stop_details)
        return *response.stop_details;
    return response.stop_reason.value_or("unknown stop reason");
}

} // namespace palavo::llm
