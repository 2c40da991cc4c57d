#include <palavo/agent/providers/openai_provider.h>

#include "json_number.h"
#include "provider_common.h"

#include <palavo/agent/providers/schema_rewrite.h>
#include <palavo/ai_formatting/account_access.h>
#include <palavo/base/crypto.h>
#include <palavo/base/env.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/llm_client/co_try.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <set>

namespace palavo::agent::providers {

namespace asio = boost::asio;
namespace cb = content_block;
namespace ev = agent_event;
using detail::log_target;
using OJson = nlohmann::ordered_json;

namespace {

bool is_reasoning_model(std::string const& lowered)
{
    return lowered.starts_with("gpt-5") || lowered.starts_with("o1") || lowered.starts_with("o3") || lowered.starts_with("o4");
}

bool is_o_series(std::string const& lowered)
{
    return lowered.starts_with("o1") || lowered.starts_with("o3") || lowered.starts_with("o4");
}

struct RefusalMemory {
    std::mutex mutex;
    std::set<std::string> keys;
};

RefusalMemory& refusal_memory()
{
    static RefusalMemory memory;
    return memory;
}

void remember_refusal(std::string key)
{
    auto& memory = refusal_memory();
    std::lock_guard lock(memory.mutex);
    memory.keys.insert(std::move(key));
}

} // namespace

bool previous_response_chaining_from_env()
{
    auto value = env_utf8("PALAVO_AGENT_USE_PREVIOUS_RESPONSE_ID");
    if (!value)
        return true;
    auto const word = ascii_lower(trim(*value));
    return !(word == "0" || word == "false" || word == "no" || word == "off");
}

std::optional<OpenAiReasoningRequest> reasoning_request(std::string_view model, std::optional<llm::ReasoningEffort> effort)
{
    auto const lowered = ascii_lower(trim(model));
    bool const reasoning = is_reasoning_model(lowered);
    if (effort == llm::ReasoningEffort::None)
        return OpenAiReasoningRequest { std::string("none"), std::nullopt };
    if (!effort) {
        if (reasoning)
            return OpenAiReasoningRequest { std::nullopt, std::string("auto") };
        return std::nullopt;
    }
    auto value = *effort;
    if (is_o_series(lowered)) {
        if (value == llm::ReasoningEffort::Minimal)
            value = llm::ReasoningEffort::Low;
        else if (value == llm::ReasoningEffort::XHigh)
            value = llm::ReasoningEffort::High;
    }
    OpenAiReasoningRequest out { std::string(llm::reasoning_effort::as_str(value)), std::nullopt };
    if (reasoning)
        out.summary = "auto";
    return out;
}

std::string refusal_key(std::string_view endpoint, std::string_view model, llm::ReasoningEffort effort)
{
    return fmt::format("{}\n{}\n{}", endpoint, model, llm::reasoning_effort::as_str(effort));
}

bool refusal_remembered(std::string const& key)
{
    auto& memory = refusal_memory();
    std::lock_guard lock(memory.mutex);
    return memory.keys.contains(key);
}

std::string to_data_uri(std::vector<std::uint8_t> const& bytes, std::string_view media_type)
{
    return fmt::format("data:{};base64,{}", normalize_media_type(media_type), base64_encode(detail::as_bytes_view(bytes)));
}

std::string account_model_error(std::string_view model, std::string const& message)
{
    auto const lowered = ascii_lower(message);
    bool const not_found = message.starts_with("Agent SSE HTTP 404 ") && lowered.find("model_not_found") != std::string::npos;
    bool const no_model = lowered.find("model") != std::string::npos
        && (lowered.find("does not exist") != std::string::npos || lowered.find("do not have access") != std::string::npos);
    if (not_found || no_model)
        return fmt::format("Model {} is not available on the signed-in account route (HTTP 404). {}", model, message);
    return message;
}

namespace {

struct RewrittenTool {
    ToolDefinition const* tool;
    nlohmann::json parameters; // discarded when the schema is not JSON
};

std::vector<RewrittenTool> rewrite_tools(std::vector<ToolDefinition> const& tools)
{
    std::vector<RewrittenTool> out;
    out.reserve(tools.size());
    for (auto const& tool : tools) {
        auto schema = detail::parse_within_depth<nlohmann::json>(tool.input_schema);
        std::vector<SchemaChange> changes;
        walk_schema(schema, "", changes);
        if (!changes.empty()) {
            std::vector<std::string_view> pointers;
            std::vector<std::string_view> actions;
            for (auto const& change : changes) {
                pointers.push_back(change.pointer);
                actions.push_back(as_str(change.kind));
            }
            log::info(log_target,
                "adapted tool JSON Schema for OpenAI: dropped unsupported regex lookaround; original registry schema unchanged "
                "tool={} change_count={} pointers=[{}] actions=[{}] kind=regex_lookaround",
                tool.name, changes.size(), fmt::join(pointers, ", "), fmt::join(actions, ", "));
        }
        out.push_back({ &tool, std::move(schema) });
    }
    return out;
}

} // namespace

std::vector<OpenAiToolDefinition> build_tool_payload(std::vector<ToolDefinition> const& tools)
{
    std::vector<OpenAiToolDefinition> out;
    for (auto& rewritten : rewrite_tools(tools)) {
        OpenAiToolDefinition definition;
        definition.name = rewritten.tool->name;
        definition.description = rewritten.tool->description;
        definition.parameters = rewritten.parameters.is_discarded() ? rewritten.tool->input_schema : rewritten.parameters.dump();
        out.push_back(std::move(definition));
    }
    return out;
}

namespace {

OJson input_text(std::string_view type, std::string const& text)
{
    OJson part = OJson::object();
    part["type"] = type;
    part["text"] = text;
    return part;
}

OJson input_image(std::string url)
{
    OJson part = OJson::object();
    part["type"] = "input_image";
    part["image_url"] = std::move(url);
    return part;
}

Result<OJson> image_asset_input_content(ImageAsset const& asset, AgentAssetStore const& assets)
{
    auto bytes = TRY(assets.read_image(asset.path));
    return input_image(to_data_uri(bytes, asset.media_type));
}

OJson message_item(std::string_view role, OJson content)
{
    OJson item = OJson::object();
    item["type"] = "message";
    item["role"] = role;
    item["content"] = std::move(content);
    return item;
}

Result<void> append_tool_result(cb::ToolResult const& result, AgentAssetStore const& assets, OJson& items)
{
    OJson parts = OJson::array();
    for (auto const& block : result.content) {
        if (auto const* image = block.as<cb::Image>()) {
            if (!detail::holds_image_bytes(*image, "tool_result image reference"))
                continue;
            OJson part = OJson::object();
            part["type"] = "image_reference";
            part["media_type"] = image->media_type;
            part["size_bytes"] = image->data.size();
            part["data_omitted"] = true;
            parts.push_back(std::move(part));
        } else if (auto const* asset = block.as<ImageAsset>()) {
            OJson part = OJson::object();
            part["type"] = "image_asset";
            part["asset_id"] = asset->asset_id;
            part["media_type"] = asset->media_type;
            part["size_bytes"] = asset->size_bytes;
            part["path"] = asset->path.string();
            parts.push_back(std::move(part));
        } else if (auto const* text = block.as<cb::Text>()) {
            if (!is_blank(text->text))
                parts.push_back(input_text("text", std::string(trim(text->text))));
        }
    }
    std::string output;
    if (parts.size() == 1 && parts[0]["type"] == "text") {
        auto const& text = parts[0]["text"].get_ref<std::string const&>();
        output = result.is_error ? fmt::format("ERROR: {}", text) : text;
    } else if (!parts.empty()) {
        OJson payload = OJson::object();
        payload["is_error"] = result.is_error;
        payload["content"] = std::move(parts);
        output = payload.dump(-1, ' ', false, OJson::error_handler_t::replace);
    } else {
        output = result.is_error ? "Tool execution failed" : "Tool executed successfully";
    }
    OJson item = OJson::object();
    item["type"] = "function_call_output";
    item["call_id"] = result.tool_use_id;
    item["output"] = std::move(output);
    items.push_back(std::move(item));

    OJson images = OJson::array();
    for (auto const& block : result.content) {
        if (auto const* image = block.as<cb::Image>()) {
            if (detail::holds_image_bytes(*image, "tool_result image content block"))
                images.push_back(input_image(to_data_uri(image->data, image->media_type)));
        } else if (auto const* asset = block.as<ImageAsset>()) {
            images.push_back(TRY(image_asset_input_content(*asset, assets)));
        }
    }
    if (!images.empty())
        items.push_back(message_item("user", std::move(images)));
    return {};
}

Result<void> append_message(Message const& message, AgentAssetStore const& assets, OJson& input)
{
    OJson parts = OJson::array();
    OJson items = OJson::array();
    for (auto const& block : message.content) {
        if (auto const* text = block.as<cb::Text>()) {
            if (!text->text.empty())
                parts.push_back(input_text(message.role == Role::Assistant ? "output_text" : "input_text", text->text));
        } else if (auto const* image = block.as<cb::Image>()) {
            if (detail::holds_image_bytes(*image, "image content block"))
                parts.push_back(input_image(to_data_uri(image->data, image->media_type)));
        } else if (auto const* asset = block.as<ImageAsset>()) {
            parts.push_back(TRY(image_asset_input_content(*asset, assets)));
        } else if (auto const* use = block.as<cb::ToolUse>()) {
            auto arguments = detail::parse_within_depth<OJson>(use->input);
            if (arguments.is_discarded())
                return err(ErrorKind::invalid_argument, "Failed to serialize arguments for tool '{}'", use->name);
            OJson item = OJson::object();
            item["type"] = "function_call";
            item["call_id"] = use->id;
            item["name"] = use->name;
            item["arguments"] = arguments.dump(-1, ' ', false, OJson::error_handler_t::replace);
            items.push_back(std::move(item));
        } else if (auto const* result = block.as<cb::ToolResult>()) {
            TRY(append_tool_result(*result, assets, items));
        }
    }
    for (auto& item : items)
        input.push_back(std::move(item));
    if (!parts.empty())
        input.push_back(message_item(as_str(message.role), std::move(parts)));
    return {};
}

Result<OJson> build_input_items(std::vector<Message> const& history, bool chained, std::optional<std::string> const& system_prompt,
    AgentAssetStore const& assets)
{
    OJson input = OJson::array();
    std::size_t first = 0;
    if (chained) {
        if (system_prompt && !is_blank(*system_prompt))
            input.push_back(message_item("developer", OJson::array({ input_text("input_text", *system_prompt) })));
        for (std::size_t i = history.size(); i > 0; --i) {
            if (history[i - 1].role != Role::User) {
                first = i;
                break;
            }
        }
    }
    for (std::size_t i = first; i < history.size(); ++i)
        TRY(append_message(history[i], assets, input));
    return input;
}

std::string_view route_label(bool account, bool codex)
{
    if (!account)
        return "api-key";
    return codex ? "account/codex-backend" : "account";
}

// Takes the next event (none at the end of the stream); a buffered one is
// taken without suspending, so a forwarder moves a burst in one go.
struct Upstream {
    std::shared_ptr<AgentEventChannel> channel;
    bool ended { false };

    bool try_next(std::optional<AgentEvent>& out)
    {
        if (!channel)
            return ended = true;
        return channel->try_receive([&](boost::system::error_code ec, std::optional<AgentEvent> event) {
            if (ec || !event)
                ended = true;
            else
                out = std::move(event);
        });
    }
};

asio::awaitable<std::optional<AgentEvent>> wait_next(Upstream& upstream)
{
    std::optional<AgentEvent> out;
    auto [ec, event] = co_await upstream.channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !event)
        upstream.ended = true;
    else
        out = std::move(event);
    co_return out;
}

// Passes one event on; false when the receiving side is gone.
asio::awaitable<bool> forward(AgentEventChannel& sender, std::optional<AgentEvent>& event)
{
    if (sender.try_send(boost::system::error_code {}, std::move(event)))
        co_return true;
    if (!sender.is_open())
        co_return false;
    bool const delivered = co_await detail::send_event(sender, event);
    co_return delivered;
}

// Sends `first` (when there is one), then everything the receiver gives.
asio::awaitable<void> prepend_event(std::optional<AgentEvent> first, AgentEventReceiver receiver, std::shared_ptr<AgentEventChannel> sender)
{
    if (first) {
        bool const delivered = co_await forward(*sender, first);
        if (!delivered)
            co_return;
        Upstream upstream { receiver.channel() };
        for (;;) {
            std::optional<AgentEvent> event;
            if (!upstream.try_next(event))
                event = co_await wait_next(upstream);
            if (upstream.ended)
                break;
            bool const forwarded = co_await forward(*sender, event);
            if (!forwarded)
                co_return;
        }
    }
    co_await detail::send_end(*sender);
}

// What a received event does to the chain, and the account route's model
// errors reworded. Runs as the receiver hands each event out, so an event the
// session never took changes nothing.
std::function<void(AgentEvent&)> track_chain(std::shared_ptr<ResponseChainState> chain, std::optional<std::string> model)
{
    return [chain = std::move(chain), model = std::move(model)](AgentEvent& event) {
        if (model) {
            if (auto* failure = std::get_if<ev::Error>(&event))
                failure->message = account_model_error(*model, failure->message);
        }
        auto const* done = std::get_if<ev::ResponseDone>(&event);
        if (!chain || !done)
            return;
        std::lock_guard lock(chain->mutex);
        if (!done->clean) {
            if (chain->previous_response_id) {
                log::info(log_target, "Agent provider chain reset after dirty terminal (provider=openai-responses); next turn will full-replay");
                chain->previous_response_id.reset();
            }
        } else if (done->response_id && !done->response_id->empty()) {
            chain->previous_response_id = *done->response_id;
        }
    };
}

// One turn's request before the credential: route, chain, effort and body.
struct TurnRequest {
    std::string model;
    bool codex { false };
    bool chaining { false };
    std::optional<std::string> previous_id;
    std::optional<llm::ReasoningEffort> effort;
    OJson input;
    OJson tools;
    StreamOptions const* options { nullptr };

    std::string json(std::optional<llm::ReasoningEffort> request_effort) const
    {
        OJson body = OJson::object();
        body["model"] = model;
        if (auto reasoning = reasoning_request(model, request_effort)) {
            OJson value = OJson::object();
            if (reasoning->effort)
                value["effort"] = *reasoning->effort;
            if (reasoning->summary)
                value["summary"] = *reasoning->summary;
            body["reasoning"] = std::move(value);
        }
        body["input"] = input;
        if (previous_id)
            body["previous_response_id"] = *previous_id;
        else if (options->instructions)
            body["instructions"] = *options->instructions;
        if (!codex && options->max_output_tokens)
            body["max_output_tokens"] = *options->max_output_tokens;
        if (!codex && options->temperature)
            body["temperature"] = detail::json_float(*options->temperature);
        if (!tools.empty())
            body["tools"] = tools;
        if (chaining)
            body["store"] = true;
        else if (codex)
            body["store"] = false;
        body["stream"] = true;
        return body.dump(-1, ' ', false, OJson::error_handler_t::replace);
    }
};

Result<TurnRequest> prepare_turn(std::string const& endpoint, std::string const& default_model, bool account_auth,
    llm::ProviderKind vendor, bool chaining_switch, std::optional<llm::ReasoningEffort> effort, std::optional<std::string> stored_id,
    AgentAssetStore const& assets, std::vector<Message> const& history, std::vector<ToolDefinition> const& tools,
    StreamOptions const& options)
{
    TurnRequest out;
    out.options = &options;
    out.model = is_blank(options.model) ? default_model : options.model;
    out.codex = account_auth && vendor == llm::ProviderKind::OpenAiResponses;
    out.chaining = chaining_switch && !out.codex;
    if (out.chaining)
        out.previous_id = std::move(stored_id);
    out.effort = effort;
    if (out.effort && refusal_remembered(refusal_key(endpoint, out.model, *out.effort)))
        out.effort.reset();
    out.input = TRY(build_input_items(history, out.previous_id.has_value(), options.instructions, assets));
    out.tools = OJson::array();
    for (auto& rewritten : rewrite_tools(tools)) {
        if (rewritten.parameters.is_discarded())
            return err(ErrorKind::invalid_argument, "Tool '{}' has an input schema that is not JSON", rewritten.tool->name);
        OJson definition = OJson::object();
        definition["type"] = "function";
        definition["name"] = rewritten.tool->name;
        definition["description"] = rewritten.tool->description;
        definition["parameters"] = OJson::parse(rewritten.parameters.dump());
        out.tools.push_back(std::move(definition));
    }
    return out;
}

} // namespace

Result<std::unique_ptr<OpenAiProvider>> OpenAiProvider::from_lane(config::RuntimeLlmLane const& lane, ProviderTimeouts timeouts,
    ProviderServices services)
{
    auto provider = TRY(from_configuration(lane.endpoint(), lane.model, "", timeouts, std::move(services)));
    provider->take_lane_credential(lane);
    provider->m_account_auth = lane.account_auth;
    provider->m_vendor = lane.vendor().value_or(llm::ProviderKind::OpenAiResponses);
    provider->m_chaining = previous_response_chaining_from_env();
    return provider;
}

Result<std::unique_ptr<OpenAiProvider>> OpenAiProvider::from_configuration(std::string endpoint, std::string model, std::string key,
    ProviderTimeouts timeouts, ProviderServices services)
{
    std::unique_ptr<OpenAiProvider> provider(new OpenAiProvider());
    TRY(provider->configure(std::move(endpoint), std::move(model), std::move(key), timeouts, std::move(services), "OpenAI"));
    return provider;
}

asio::awaitable<Result<AgentEventReceiver>> OpenAiProvider::stream(std::vector<Message> const& history,
    std::vector<ToolDefinition> const& tools, StreamOptions const& options)
{
    auto const model = is_blank(options.model) ? m_model : options.model;
    if (options.fresh_chain) {
        std::lock_guard lock(m_chain->mutex);
        if (m_chain->previous_response_id) {
            log::info(log_target, "Agent provider chain reset requested (provider=openai-responses); clearing stored "
                                  "previous_response_id before request");
            m_chain->previous_response_id.reset();
        }
    }
    auto const stored_key = co_await detail::request_key(m_key_account, m_key);
    auto const key = std::string(trim(stored_key));

    std::optional<std::string> stored_id;
    {
        std::lock_guard lock(m_chain->mutex);
        stored_id = m_chain->previous_response_id;
    }
    auto prepared = prepare_turn(m_endpoint, m_model, m_account_auth, m_vendor, m_chaining, m_effort, std::move(stored_id),
        *m_services.assets, history, tools, options);
    if (!prepared)
        co_return std::unexpected(std::move(prepared).error());
    auto const& request = *prepared;
    bool const codex = request.codex;
    log::info(log_target,
        "Agent provider request (model={}, messages={}, tools={}, previous_response_id={}, route={}, timeout={}s, inter_chunk_timeout={}s)",
        model, history.size(), tools.size(), request.previous_id ? "present" : "absent", route_label(m_account_auth, codex),
        detail::whole_seconds(m_timeouts.initial), detail::whole_seconds(m_timeouts.inter_chunk));
    auto const effort = request.effort;
    bool const chaining = request.chaining;

    std::string credential = key;
    if (m_account_auth) {
        auto token = co_await m_services.accounts->access_token(m_vendor);
        if (!token)
            co_return err(ErrorKind::unavailable, "{} account authentication failed: {}", llm::provider_kind::display_name(m_vendor),
                token.error().to_string());
        if (!token->empty())
            credential = std::move(*token);
    }
    std::string endpoint = m_endpoint;
    llm::client::Headers extra;
    if (codex) {
        if (auto route = m_services.accounts->account_responses_route(m_vendor)) {
            endpoint = route->endpoint;
            extra = route->headers;
        }
    }
    llm::ResponsesStreamingManager built(m_services.client, endpoint, credential, {}, m_timeouts.initial, m_timeouts.inter_chunk);
    built.bearer_only = m_account_auth;
    built.with_limits(m_services.limits);
    llm::ResponsesStreamingManager manager = std::move(built).with_extra_headers(std::move(extra));

    auto const first_request = request.json(effort);
    auto started = co_await manager.stream_agent(first_request);
    if (!started)
        co_return std::unexpected(std::move(started).error());
    auto receiver = std::move(*started);
    auto executor = co_await asio::this_coro::executor;

    if (effort) {
        auto first = co_await receiver.receive();
        auto const* failure = first ? std::get_if<ev::Error>(&*first) : nullptr;
        if (failure && llm::is_reasoning_param_rejection(failure->message)) {
            log::warn(log_target, "Agent provider refused its reasoning effort; asking again with the model default model={} effort={}",
                model, llm::reasoning_effort::as_str(*effort));
            remember_refusal(refusal_key(m_endpoint, model, *effort));
            receiver.close();
            auto const retry_request = request.json(std::nullopt);
            auto retried = co_await manager.stream_agent(retry_request);
            if (!retried)
                co_return std::unexpected(std::move(retried).error());
            receiver = std::move(*retried);
        } else {
            auto channel = std::make_shared<AgentEventChannel>(executor, agent_event_channel_capacity);
            asio::co_spawn(executor, prepend_event(std::move(first), std::move(receiver), channel), asio::detached);
            receiver = AgentEventReceiver(channel);
        }
    }

    if (chaining || m_account_auth)
        receiver.observe(track_chain(chaining ? m_chain : nullptr, m_account_auth ? std::optional(model) : std::nullopt));
    co_return std::move(receiver);
}

Result<std::string> OpenAiProvider::build_request_body(std::vector<Message> const& history, std::vector<ToolDefinition> const& tools,
    StreamOptions const& options) const
{
    std::optional<std::string> stored_id;
    {
        std::lock_guard lock(m_chain->mutex);
        stored_id = m_chain->previous_response_id;
    }
    auto request = TRY(prepare_turn(m_endpoint, m_model, m_account_auth, m_vendor, m_chaining, m_effort, std::move(stored_id),
        *m_services.assets, history, tools, options));
    return request.json(request.effort);
}

asio::awaitable<std::optional<std::string>> OpenAiProvider::response_chain_id()
{
    std::lock_guard lock(m_chain->mutex);
    co_return m_chain->previous_response_id;
}

asio::awaitable<void> OpenAiProvider::restore_response_chain(std::optional<std::string> chain_id)
{
    std::lock_guard lock(m_chain->mutex);
    if (m_chain->previous_response_id != chain_id) {
        log::info(log_target, "Agent provider chain restored after user stop (provider=openai-responses, previous_response_id={})",
            chain_id ? "present" : "absent");
        m_chain->previous_response_id = std::move(chain_id);
    }
    co_return;
}

} // namespace palavo::agent::providers
