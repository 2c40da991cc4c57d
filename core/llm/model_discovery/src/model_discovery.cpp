/*
 * Fetches a provider's model list over one or more GETs, run on a private event loop in the
 * calling thread. discover_models claims the provider's slot in a process-wide registry, cancels
 * the call that held it before, runs the fetch for the provider's wire family and checks the slot
 * again before it touches the cache file. A fresh list is normalized and merged into that file; an
 * error falls back to the provider's cached entry if it holds a model. Failures travel as
 * ModelDiscoveryError values through get, parse_reply and the fetch coroutines.
 */
#include <palavo/model_discovery/model_discovery.h>

#include <palavo/base/enum_names.h>
#include <palavo/base/fd.h>
#include <palavo/base/fs.h>
#include <palavo/base/guarded.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/time.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/llm_client/co_try.h>
#include <palavo/net/url.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace palavo::llm {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

constexpr std::string_view log_target = "palavo::model_discovery";
constexpr std::string_view cache_file_name = "model_discovery_cache.json";
// 8 MiB for a 2xx body; a longer one fails the request, because a cut JSON text could not be
// parsed.
constexpr std::size_t json_reply_limit = 8u << 20;
// 64 KiB for an error body, which is truncated and not refused: http_status_error quotes at most
// 240 bytes of it.
constexpr std::size_t error_body_limit = 64u << 10;
constexpr std::size_t cache_read_limit = 32u << 20;
constexpr std::size_t max_anthropic_pages = 100;
// Applies per request, as connect, total and body-read limit. A paged walk gets it anew for every
// page, so a whole discovery can take longer than five seconds.
constexpr auto request_timeout = std::chrono::seconds(5);

template<typename T>
using Fetched = DiscoveryResult<T>;

// Returns the unexpected alone, so one helper serves functions with different DiscoveryResult
// value types.
std::unexpected<ModelDiscoveryError> fail(ModelDiscoveryError::Kind kind, ProviderRef const& provider, std::string message)
{
    return std::unexpected(ModelDiscoveryError(kind, provider, std::move(message)));
}

// One cancel slot per discovery call: a newer call for the same provider
// stops the older call's private loop.
struct CancelSlot {
    // Guards both fields below: the owning call sets io on its own thread while a newer call
    // cancels from another.
    std::mutex mutex;
    // Not owned. Set just while the call's io_context exists, so cancel() cannot stop a loop that
    // has been destroyed.
    asio::io_context* io { nullptr };
    // Stays set when cancel() comes before the loop exists; the call checks it when it publishes
    // io and once more after the loop ends.
    bool cancelled { false };

    void cancel()
    {
        std::lock_guard lock(mutex);
        cancelled = true;
        if (io)
            io->stop();
    }
};

// The entry stays in the map after its call ends, with cancel empty and the count kept. Erasing it
// would restart the count, and an older call holding generation 1 could then take a new claim's 1
// for its own.
struct GenerationSlot {
    std::shared_ptr<CancelSlot> cancel;
    std::uint64_t generation { 0 };
};

using Registry = std::map<std::string, GenerationSlot>;
// Keyed by the provider's string form, so discoveries of different providers do not cancel each
// other. The function-local static is built on first use.
Guarded<Registry>& registry()
{
    static Guarded<Registry> slots;
    return slots;
}

// What get() hands on for a 2xx reply; other statuses leave it as an HttpStatus error, so the
// fetch functions need no status check.
struct Exchange {
    std::uint16_t status { 0 };
    std::string reason;
    std::string body;
};

// The reference parameters must outlive the suspended coroutine. That holds because the fetch
// coroutines await it at once and keep the url and the key in their own frames.
asio::awaitable<Fetched<Exchange>> get(client::HttpClient& client, ProviderRef const& provider, std::string const& url,
    client::Headers headers, std::string const& secret)
{
    client::HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.headers = std::move(headers);
    request.total_timeout = request_timeout;
    // Without a key there is no credential to protect, so the request goes to the url as given and
    // skips this check.
    if (!secret.empty()) {
        // The key goes only where a credential may go.
        auto endpoint = co_await client::validate_endpoint(client, url, "");
        if (!endpoint)
            co_return fail(ModelDiscoveryError::Kind::Network, provider,
                fmt::format("refusing to send the key to {}: {}", client::redact_url(url), endpoint.error().message()));
        // The request uses the URL and addresses that the check returned, so that what was
        // validated is also what gets contacted.
        request.url = endpoint->url;
        request.pinned_addresses = endpoint->addresses;
    }
    auto sent = co_await client.send(request, std::nullopt);
    // The error text becomes the message that callers show and log, so the key is taken out here.
    if (!sent)
        co_return fail(ModelDiscoveryError::Kind::Network, provider, redact_secret(sent.error().to_string(), secret));
    auto& response = **sent;
    Exchange exchange;
    exchange.status = response.status();
    exchange.reason = response.reason();
    bool ok = exchange.status >= 200 && exchange.status <= 299;
    auto const limit = ok ? json_reply_limit : error_body_limit;
    auto const over_budget = ok ? client::OverBudget::fail : client::OverBudget::truncate;
    auto body = co_await response.read_body(limit, request_timeout, over_budget);
    if (!body)
        co_return fail(ModelDiscoveryError::Kind::Network, provider, body.error().to_string());
    exchange.body = std::move(*body);
    // Redaction has to come before http_status_error shortens the text: a key lying across byte
    // 240 would otherwise be cut in two and its first part no longer recognized.
    if (!ok)
        co_return std::unexpected(http_status_error(provider, exchange.status, exchange.reason, redact_secret(exchange.body, secret)));
    co_return exchange;
}

// Drops the part of a JSON parse error that quotes the input, from "; last read:" on, so that
// reply or cache content does not reach messages and logs. A text without that marker passes
// unchanged.
std::string scrub(std::string_view what)
{
    auto cut = what.find("; last read:");
    return std::string(cut == std::string_view::npos ? what : what.substr(0, cut));
}

// Turns the parser's exception into a Parse error value; `what` names the reply in the message, as
// in "failed to parse models response: ...".
Fetched<Json> parse_reply(ProviderRef const& provider, std::string const& body, std::string_view what)
{
    try {
        return Json::parse(body);
    } catch (Json::exception const& error) {
        return fail(ModelDiscoveryError::Kind::Parse, provider, fmt::format("failed to parse {}: {}", what, scrub(error.what())));
    }
}

asio::awaitable<Fetched<std::vector<DiscoveredModel>>> fetch_openai_models(client::HttpClient& client, ProviderRef provider,
    std::string url, std::string key)
{
    client::Headers headers;
    if (!key.empty())
        headers.emplace_back("Authorization", "Bearer " + key);
    auto exchanged = co_await get(client, provider, url, std::move(headers), key);
    auto exchange = CO_TRY(std::move(exchanged));
    // The parsed value is dropped. The call is made for its error: the helper below reads the raw
    // body itself and gives back a plain list, with no way to report malformed JSON here.
    CO_TRY(parse_reply(provider, exchange.body, "models response"));
    std::vector<DiscoveredModel> models;
    for (auto& listed : corvane_models_from_response(exchange.body))
        models.push_back(DiscoveredModel { std::move(listed.id), std::nullopt });
    co_return models;
}

// Follows the cursor from page to page until has_more is false or absent. The list is returned
// just from that last page; an error on a later page discards the models collected so far.
asio::awaitable<Fetched<std::vector<DiscoveredModel>>> fetch_anthropic_models(client::HttpClient& client, ProviderRef provider,
    std::string url, std::string key)
{
    std::vector<DiscoveredModel> models;
    std::optional<std::string> cursor;
    // Each cursor may be used once. A reply that names an earlier one would send the walk round in
    // a circle.
    std::set<std::string> seen_cursors;
    // The count is tested before the request, so pages 0 to 99 are fetched and the 101st request
    // is not made.
    for (std::size_t page = 0;; ++page) {
        // A vendor that never ends its walk must not keep this call busy forever.
        if (page == max_anthropic_pages)
            co_return fail(ModelDiscoveryError::Kind::Parse, provider,
                fmt::format("Anthropic models response did not end after {} pages", max_anthropic_pages));
        client::Headers headers { { "x-api-key", key }, { "anthropic-version", "2023-06-01" } };
        // Appending "?" works because provider_models_endpoint has removed the query. The cursor
        // comes from the reply, so it is encoded before it goes into the URL.
        auto page_url = cursor ? fmt::format("{}?after_id={}", url, net::percent_encode_component(*cursor)) : url;
        auto exchanged = co_await get(client, provider, page_url, std::move(headers), key);
        auto exchange = CO_TRY(std::move(exchanged));
        auto json = CO_TRY(parse_reply(provider, exchange.body, "Anthropic models response"));
        bool has_more = false;
        std::optional<std::string> last_id;
        if (!json.is_object())
            co_return fail(ModelDiscoveryError::Kind::Parse, provider, "failed to parse Anthropic models page: invalid type: expected an object");
        // An absent or null has_more counts as false and ends the walk; another type is an error
        // and is not coerced.
        if (auto found = json.find("has_more"); found != json.end() && !found->is_null()) {
            if (!found->is_boolean())
                co_return fail(ModelDiscoveryError::Kind::Parse, provider,
                    "failed to parse Anthropic models page: invalid type for `has_more`: expected a boolean");
            has_more = found->get<bool>();
        }
        if (auto found = json.find("last_id"); found != json.end() && !found->is_null()) {
            if (!found->is_string())
                co_return fail(ModelDiscoveryError::Kind::Parse, provider,
                    "failed to parse Anthropic models page: invalid type for `last_id`: expected a string");
            last_id = found->get<std::string>();
        }
        auto pairs = anthropic_models_from_response(exchange.body);
        // The cursor is last_id or, without it, the id of the page's last model. It must be taken
        // before the loop below moves the ids out of pairs.
        std::optional<std::string> next = last_id ? last_id : pairs.empty() ? std::nullopt : std::optional<std::string>(pairs.back().id);
        for (auto& listed : pairs)
            models.push_back(DiscoveredModel { std::move(listed.id), std::move(listed.display_name) });
        if (!has_more)
            co_return models;
        if (!next)
            co_return fail(ModelDiscoveryError::Kind::Parse, provider, "Anthropic models response has has_more=true without last_id or data");
        if (!seen_cursors.insert(*next).second)
            co_return fail(ModelDiscoveryError::Kind::Parse, provider,
                fmt::format("Anthropic models response repeated the cursor '{}'", *next));
        cursor = std::move(next);
    }
}

// Every change of the cache file is one read-modify-write under a process
// mutex and an advisory lock on a lock file beside it, so concurrent
// discoveries (of this or another process) never lose each other's entries.
std::mutex& cache_mutex()
{
    static std::mutex mutex;
    return mutex;
}

// All or nothing: a missing member or wrong type in one provider's entry fails the whole file. The
// JSON library's exceptions and the runtime_error thrown here both end in the one handler, as a
// Cache error.
Fetched<DiscoveryCacheFile> parse_cache(ProviderRef const& provider, fs::path const& path, std::string const& text)
{
    DiscoveryCacheFile file;
    try {
        auto json = Json::parse(text);
        auto const& providers = json.at("providers");
        if (!providers.is_object())
            throw std::runtime_error("invalid type for `providers`: expected an object");
        for (auto const& [name, entry] : providers.items()) {
            CachedProviderModels cached;
            cached.fetched_at = entry.at("fetched_at").get<std::string>();
            for (auto const& model : entry.at("models")) {
                DiscoveredModel parsed;
                parsed.id = model.at("id").get<std::string>();
                if (auto display = model.find("display_name"); display != model.end() && !display->is_null())
                    parsed.display_name = display->get<std::string>();
                cached.models.push_back(std::move(parsed));
            }
            file.providers.emplace(name, std::move(cached));
        }
    } catch (std::exception const& error) {
        return fail(ModelDiscoveryError::Kind::Cache, provider, fmt::format("failed to parse {}: {}", path.string(), scrub(error.what())));
    }
    return file;
}

// The ordered JSON type keeps insertion order, so "fetched_at" comes before "models" and "id"
// before "display_name" in the file.
std::string cache_json_text(DiscoveryCacheFile const& file)
{
    nlohmann::ordered_json providers = nlohmann::ordered_json::object();
    for (auto const& [name, entry] : file.providers) {
        nlohmann::ordered_json models = nlohmann::ordered_json::array();
        for (auto const& model : entry.models) {
            nlohmann::ordered_json object;
            object["id"] = model.id;
            object["display_name"] = model.display_name.value_or(model.id);
            models.push_back(std::move(object));
        }
        nlohmann::ordered_json member;
        member["fetched_at"] = entry.fetched_at;
        member["models"] = std::move(models);
        providers[name] = std::move(member);
    }
    nlohmann::ordered_json root;
    root["providers"] = std::move(providers);
    // Invalid UTF-8 in a name is written as the replacement character; the default handler would
    // throw out of dump().
    return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Replaces this provider's entry and keeps the others. The file is read again under the locks,
// since another discovery may have written it in the meantime.
Fetched<void> update_cache(ProviderRef const& provider, fs::path const& path, std::vector<DiscoveredModel> const& models)
{
    auto directory = path.parent_path();
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec)
        return fail(ModelDiscoveryError::Kind::Cache, provider, fmt::format("failed to create {}: {}", directory.string(), ec.message()));
    std::lock_guard process_lock(cache_mutex());
    // For the default name this is ".model_discovery_cache.json.lock". A separate file keeps the
    // lock independent of the cache file, whose replacement would leave a lock behind on the old
    // one.
    auto lock_path = directory / ("." + path.filename().string() + ".lock");
    auto lock_fd = open_file(lock_path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (!lock_fd)
        return fail(ModelDiscoveryError::Kind::Cache, provider, fmt::format("failed to lock {}: {}", path.string(), lock_fd.error().to_string()));
    // flock waits for the other holder, and a signal can interrupt that wait, so EINTR tries
    // again. The lock lasts as long as lock_fd is open, past the write below.
    while (::flock(lock_fd->get(), LOCK_EX) != 0)
        if (errno != EINTR)
            return fail(ModelDiscoveryError::Kind::Cache, provider, fmt::format("failed to lock {}: {}", path.string(), std::strerror(errno)));

    // Stays empty if the cache is missing, unreadable or malformed; the write then starts a new
    // file with this provider alone.
    DiscoveryCacheFile file;
    if (auto text = read_file_bounded(path, cache_read_limit, FollowLinks::no))
        if (auto parsed = parse_cache(provider, path, *text))
            file = std::move(*parsed);
    // An empty list is stored too and replaces an earlier good one. discover_models does not serve
    // it as a fallback.
    file.providers.insert_or_assign(provider.as_string(), CachedProviderModels { format_rfc3339_ms(std::chrono::system_clock::now()), models });
    auto written = write_json_atomic(path, cache_json_text(file));
    if (!written)
        return fail(ModelDiscoveryError::Kind::Cache, provider, fmt::format("failed to write {}: {}", path.string(), written.error().to_string()));
    return {};
}

} // namespace

// Errors.

namespace {
// In the order of ModelDiscoveryError::Kind.
constexpr std::string_view kind_tokens[] = { "no_key", "network", "http_status", "parse", "cache", "cancelled" };
// Adding a kind without its token fails to compile, as long as Superseded stays the last
// enumerator.
static_assert(std::size(kind_tokens) == std::size_t(ModelDiscoveryError::Kind::Superseded) + 1);
} // namespace

// A value outside the table gives "network" and is not used as an index.
std::string_view ModelDiscoveryError::kind_token() const { return enum_name(kind_tokens, m_kind, "network"); }

// For NoKey, m_message holds the key's account name, which gives "LLM_OPENAI_API_KEY is not
// configured". Superseded has a fixed text and ignores m_message.
std::string ModelDiscoveryError::message() const
{
    switch (m_kind) {
    case Kind::NoKey: return fmt::format("{} is not configured", m_message);
    case Kind::Superseded: return "superseded by a newer discovery request";
    default: return m_message;
    }
}

std::string ModelDiscoveryError::display() const
{
    if (m_kind == Kind::HttpStatus)
        return fmt::format("{}: http_status {}: {}", m_provider.as_string(), m_status, message());
    return fmt::format("{}: {}: {}", m_provider.as_string(), kind_token(), message());
}

bool ModelDiscoveryError::rejects_credential() const
{
    if (m_kind != Kind::HttpStatus)
        return false;
    if (m_status == 401 || m_status == 403)
        return true;
    // A 400 can mean a bad request as well as a bad key, so the text decides: "Incorrect API Key
    // provided" counts, "bad model" does not. The search sees the shortened message, not the whole
    // body.
    if (m_status != 400)
        return false;
    auto lower = ascii_lower(m_message);
    return lower.find("api key") != std::string::npos || lower.find("api_key") != std::string::npos
        || lower.find("apikey") != std::string::npos;
}

ModelDiscoveryError http_status_error(ProviderRef const& provider, std::uint16_t status, std::string_view reason, std::string_view body)
{
    std::string text(trim(body));
    for (auto& c : text)
        if (c == '\n')
            c = ' ';
    if (text.size() > 240) {
        std::size_t cut = 240;
        // Back off to the start of a UTF-8 character.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text.resize(cut);
        text += "...";
    }
    // Reached with an empty or blank body: a 403 then reads "Forbidden", and a reply without a
    // reason phrase gets the general text.
    if (text.empty())
        text = reason.empty() ? std::string("provider returned an error") : std::string(reason);
    return ModelDiscoveryError(ModelDiscoveryError::Kind::HttpStatus, provider, std::move(text), status);
}

// Endpoints and lists.

DiscoveryResult<std::string> provider_models_endpoint(ResolvedProvider const& provider)
{
    auto const& endpoint = provider.endpoint;
    auto url = net::Url::parse(trim(endpoint));
    if (!url)
        return fail(ModelDiscoveryError::Kind::Parse, provider.provider,
            fmt::format("invalid {} endpoint '{}': relative URL without a base", provider.provider.as_string(), endpoint));
    if (!url->is_special() || !url->host)
        return fail(ModelDiscoveryError::Kind::Parse, provider.provider,
            fmt::format("invalid {} endpoint base '{}'", provider.provider.as_string(), endpoint));
    url->query.reset();
    url->fragment.reset();
    std::vector<std::string_view> segments;
    std::string_view path = url->path;
    // Empty segments are skipped, so a trailing or doubled slash makes no difference to the
    // result.
    while (!path.empty()) {
        auto slash = path.find('/');
        auto segment = path.substr(0, slash);
        if (!segment.empty())
            segments.push_back(segment);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    // "/v1/chat/completions/" gives v1, chat, completions; the last two are popped and "models" is
    // added, for "/v1/models". A last segment that is not a known operation is kept as a base, so
    // "/v1" gives "/v1/models" too, and a path already ending in "models" stays.
    if (segments.empty() || segments.back() != "models") {
        if (!segments.empty() && (segments.back() == "responses" || segments.back() == "completions" || segments.back() == "messages")) {
            segments.pop_back();
            if (!segments.empty() && segments.back() == "chat")
                segments.pop_back();
        }
        segments.push_back("models");
    }
    // Built in a string of its own because the segments are views into url->path, which must not
    // change until they have been copied.
    std::string rebuilt;
    for (auto segment : segments) {
        rebuilt += '/';
        rebuilt += segment;
    }
    url->path = rebuilt;
    return url->serialize();
}

// Keeps the given order, and of repeated ids the first with its display name. Ids are compared
// after trimming, so "gpt-x" and "  gpt-x " are the same model.
std::vector<DiscoveredModel> normalize_models(std::vector<DiscoveredModel> models)
{
    std::vector<DiscoveredModel> out;
    std::set<std::string> taken;
    for (auto& model : models) {
        auto id = std::string(trim(model.id));
        if (id.empty() || !taken.insert(id).second)
            continue;
        std::optional<std::string> display;
        if (model.display_name)
            if (auto trimmed = trim(*model.display_name); !trimmed.empty())
                display = std::string(trimmed);
        out.push_back(DiscoveredModel { id, display ? std::move(display) : std::optional<std::string>(id) });
    }
    return out;
}

fs::path cache_path() { return config::config_dir() / cache_file_name; }

DiscoveryResult<DiscoveryCacheFile> read_cache_file(ProviderRef const& provider, fs::path const& path)
{
    auto text = read_file_bounded(path, cache_read_limit);
    if (!text) {
        // No file yet means no provider has been cached, which is an empty cache and not an error.
        if (text.error().is_not_found())
            return DiscoveryCacheFile {};
        return fail(ModelDiscoveryError::Kind::Cache, provider, fmt::format("failed to read {}: {}", path.string(), text.error().to_string()));
    }
    return parse_cache(provider, path, *text);
}

DiscoveryResult<ModelDiscoveryOutcome> discover_models(ResolvedProvider const& provider, std::optional<std::string> api_key,
    DiscoveryOptions const& options)
{
    auto const& ref = provider.provider;
    std::string key(trim(api_key.value_or("")));
    // Returns before the slot is claimed, so a call without its required key does not cancel a
    // running discovery. A key of blanks counts as none.
    if (key.empty() && provider.key_required)
        return fail(ModelDiscoveryError::Kind::NoKey, ref, provider.api_key_account);

    // Claim the provider's slot; a running older discovery is cancelled.
    auto mine = std::make_shared<CancelSlot>();
    std::uint64_t generation = 0;
    std::shared_ptr<CancelSlot> older;
    registry().with([&](Registry& slots) {
        auto& slot = slots[ref.as_string()];
        // The new generation marks this call as the latest. The exchange under the same lock gives
        // each older slot to exactly one successor, which cancels it after the registry is
        // released.
        generation = ++slot.generation;
        older = std::exchange(slot.cancel, mine);
    });
    if (older)
        older->cancel();

    auto client_options = options.http;
    client_options.total_timeout = request_timeout;
    client_options.connect_timeout = request_timeout;
    auto client = client::HttpClient::create(std::move(client_options));

    // Still empty after the loop if the loop was stopped before the fetch completed; that is how a
    // cancelled call is told from a failed one.
    std::optional<Fetched<std::vector<DiscoveredModel>>> result;
    {
        // A bad endpoint is not returned from here. It goes through the coroutine as an error, and
        // so reaches the cache fallback like a failed request.
        auto url = provider_models_endpoint(provider);
        asio::io_context io;
        {
            std::lock_guard lock(mine->mutex);
            mine->io = &io;
            // A newer call may have cancelled between the claim above and this point, when io was
            // still null and there was nothing to stop. Stopping the loop now makes run() return
            // at once.
            if (mine->cancelled)
                io.stop();
        }
        // The lambda captures nothing and takes its state by value, so client, provider and key
        // live in the coroutine frame and stay valid across suspensions.
        auto fetch = [](std::shared_ptr<client::HttpClient> client, ResolvedProvider provider, DiscoveryResult<std::string> url,
                         std::string key) -> asio::awaitable<Fetched<std::vector<DiscoveredModel>>> {
            if (!url)
                co_return std::unexpected(std::move(url).error());
            if (provider.wire == WireFamily::AnthropicMessages)
                co_return co_await fetch_anthropic_models(*client, provider.provider, *url, key);
            co_return co_await fetch_openai_models(*client, provider.provider, *url, key);
        };
        // Capturing by reference works because the handler runs inside io.run() below, on this
        // thread, while these locals exist.
        asio::co_spawn(io, fetch(client, provider, std::move(url), key), [&](std::exception_ptr error, Fetched<std::vector<DiscoveredModel>> fetched) {
            if (error)
                result = fail(ModelDiscoveryError::Kind::Network, ref, "discovery task failed");
            else
                result = std::move(fetched);
        });
        io.run();
        // Declared after io, so it is released before io is destroyed; by then the slot no longer
        // points there. A cancel that arrived after the fetch had finished still discards the
        // result.
        std::lock_guard lock(mine->mutex);
        mine->io = nullptr;
        if (mine->cancelled)
            result.reset();
    }
    if (!result)
        return fail(ModelDiscoveryError::Kind::Superseded, ref, {});
    // Covers a newer claim made after the slot's lock was released: its generation differs, and
    // this call's list must not reach the cache.
    auto still_mine = registry().with([&](Registry& slots) {
        auto found = slots.find(ref.as_string());
        if (found == slots.end() || found->second.generation != generation)
            return false;
        found->second.cancel.reset();
        return true;
    });
    if (!still_mine)
        return fail(ModelDiscoveryError::Kind::Superseded, ref, {});

    auto path = options.cache_file.value_or(cache_path());
    if (*result) {
        auto models = normalize_models(std::move(**result));
        // A failed cache write costs just the later fallback. The fresh list is still returned,
        // and the error is logged.
        if (auto cached = update_cache(ref, path, models); !cached)
            log::warn(log_target, "Model discovery cache not updated: {}", cached.error().display());
        return ModelDiscoveryOutcome { std::move(models), ref, std::nullopt };
    }
    // Every fetch error gets here, a rejected key included: with a cached list the caller receives
    // a value whose fallback_reason holds the message. The entry's fetched_at is not looked at, so
    // its age does not matter.
    auto error = std::move(*result).error();
    if (auto file = read_cache_file(ref, path))
        if (auto entry = file->providers.find(ref.as_string()); entry != file->providers.end()) {
            // The file may have been edited by hand, so its entries pass the same trimming and
            // duplicate check as a fresh list.
            auto models = normalize_models(entry->second.models);
            if (!models.empty()) {
                log::info(log_target, "Serving cached models of {}: {}", ref.as_string(), error.display());
                return ModelDiscoveryOutcome { std::move(models), ref, error.message() };
            }
        }
    // The caller gets the live error even when reading the cache failed as well, since the request
    // is what it asked about.
    return std::unexpected(std::move(error));
}

} // namespace palavo::llm
