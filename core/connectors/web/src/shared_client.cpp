/*
 * Sends https requests and follows their redirects in a loop, one turn per hop. Each turn parses
 * the URL, checks its scheme, credentials and addresses, sends the request, and then either
 * returns the response or computes the next URL. The deadline, the first origin and the redirect
 * count live across turns. The resolved addresses that were checked are the ones handed on for the
 * connection, so the check has to come before the send.
 */
#include <palavo/connectors/shared_client.h>

#include <mutex>

#include <palavo/base/panic.h>
#include <palavo/base/text.h>
#include <palavo/connectors/connector_address.h>
#include <palavo/net/url.h>

namespace palavo::connectors {

namespace asio = boost::asio;
using llm::client::IpAddress;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

bool blocked(IpAddress const& address)
{
    if (auto const* v4 = std::get_if<0>(&address.octets))
        return is_blocked_connector_ipv4(*v4);
    return is_blocked_connector_ipv6(std::get<1>(address.octets));
}

std::string origin_of(net::Url const& url)
{
    return fmt::format("{}://{}:{}", url.scheme, url.host_or_empty(), url.port_or_known_default().value_or(0));
}

std::string_view without_brackets(std::string_view host)
{
    // Turns "[::1]" into "::1" so that an IPv6 literal can be recognised as an address.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

milliseconds remaining(Clock::time_point deadline)
{
    // A deadline already passed yields 1 ms, so the client is never given a zero or negative
    // time-out.
    return std::max(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()), milliseconds(1));
}

bool is_redirect(std::uint16_t status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

} // namespace

std::string resolve_location(std::string_view base, std::string_view location)
{
    auto scheme_end = base.find("://");
    if (scheme_end == std::string_view::npos)
        return std::string(location);
    auto colon = location.find(':');
    auto first_separator = location.find_first_of("/?#");
    // A colon before any "/", "?" or "#" marks a scheme, hence an absolute URL; in "/a:b" the
    // slash comes first and the text stays relative.
    if (colon != std::string_view::npos && colon > 0 && (first_separator == std::string_view::npos || colon < first_separator))
        return std::string(location);
    if (location.starts_with("//"))
        return fmt::format("{}:{}", base.substr(0, scheme_end), location);
    auto authority_end = base.find_first_of("/?#", scheme_end + 3);
    auto root = base.substr(0, authority_end == std::string_view::npos ? base.size() : authority_end);
    if (location.starts_with('/'))
        return fmt::format("{}{}", root, location);
    auto path = authority_end == std::string_view::npos ? std::string_view("/") : base.substr(authority_end);
    // The query and fragment are cut off first, so a slash inside them cannot be taken for a
    // folder.
    path = path.substr(0, path.find_first_of("?#"));
    // "/x/y" gives "/x/". With no slash, rfind returns npos, and npos + 1 wraps to 0, which leaves
    // the folder empty for the next check.
    auto folder = path.substr(0, path.rfind('/') + 1);
    if (folder.empty())
        folder = "/";
    return fmt::format("{}{}{}", root, folder, location);
}

ConnectorClient::ConnectorClient(ConnectorClientOptions options, std::shared_ptr<llm::client::HttpClient> client)
    : m_options(std::move(options))
    , m_client(std::move(client))
{
}

Result<std::shared_ptr<ConnectorClient>> ConnectorClient::create(ConnectorClientOptions options)
{
    // send() dereferences the resolver without a check, so it must be filled in before the options
    // are stored.
    if (!options.resolver)
        options.resolver = llm::client::system_resolver();
    llm::client::HttpClientOptions http;
    http.total_timeout = options.timeout;
    http.resolver = options.resolver;
    http.https_only = true;
    http.test = options.test;
    auto client = llm::client::HttpClient::create(std::move(http));
    if (!client)
        return err("Failed to build shared HTTP client");
    // The constructor is private, so make_shared cannot reach it.
    return std::shared_ptr<ConnectorClient>(new ConnectorClient(std::move(options), std::move(client)));
}

asio::awaitable<Result<std::unique_ptr<llm::client::HttpResponse>>> ConnectorClient::send(ConnectorRequest request)
{
    // One absolute deadline covers all hops, so time spent on resolving and on earlier redirects
    // shortens what later requests get.
    auto deadline = Clock::now() + request.timeout.value_or(m_options.timeout);
    std::optional<std::string> first_origin;
    std::string url = std::string(trim(request.url));
    unsigned redirects = 0;
    for (;;) {
        auto parsed = net::Url::parse(url);
        if (!parsed || !parsed->host)
            co_return std::unexpected(Error("Connector URL is not valid", ErrorKind::invalid_argument));
        if (parsed->scheme != "https")
            co_return std::unexpected(Error("Connector requests must use https", ErrorKind::permission_denied));
        if (parsed->has_credentials())
            co_return std::unexpected(Error("Connector URLs must not carry credentials", ErrorKind::permission_denied));
        auto origin = origin_of(*parsed);
        if (!first_origin)
            first_origin = origin;

        auto host = std::string(without_brackets(parsed->host_or_empty()));
        // Stays empty for an address literal, which needs no lookup.
        std::vector<IpAddress> pinned;
        if (auto literal = IpAddress::parse(host)) {
            if (blocked(*literal))
                co_return std::unexpected(Error(fmt::format("Connector host {} is a private or internal address", host), ErrorKind::permission_denied));
        } else {
            auto& resolver = *m_options.resolver;
            std::uint16_t port = parsed->port_or_known_default().value_or(443);
            auto resolve = [&] { return resolver.resolve(host, port); };
            // The resolver call is a plain function that may block, so it is moved off the
            // coroutine. The lambda refers to locals of this frame, which stay alive while it is
            // awaited.
            auto addresses = co_await llm::client::on_blocking_pool(resolve);
            if (!addresses)
                co_return std::unexpected(std::move(addresses).error().context(fmt::format("Connector host {} could not be resolved", host)));
            if (addresses->empty())
                co_return std::unexpected(Error(fmt::format("Connector host {} has no addresses", host), ErrorKind::not_found));
            // One blocked address among several refuses the whole host rather than being dropped
            // from the list.
            for (auto const& address : *addresses)
                if (blocked(address))
                    co_return std::unexpected(Error(fmt::format("Connector host {} resolves to a private or internal address", host),
                        ErrorKind::permission_denied));
            pinned = std::move(*addresses);
        }

        llm::client::HttpRequest http;
        http.method = request.method;
        http.url = parsed->serialize();
        http.headers = request.headers;
        http.headers.emplace_back("User-Agent", std::string(connector_user_agent));
        // Compared with the first origin, not the previous hop, so another host gets no token even
        // when later hops stay on it.
        if (request.bearer_token && origin == *first_origin)
            http.headers.emplace_back("Authorization", "Bearer " + *request.bearer_token);
        http.body = request.body;
        http.total_timeout = remaining(deadline);
        http.pinned_addresses = std::move(pinned);
        auto response = co_await m_client->send(http, remaining(deadline));
        if (!response)
            co_return std::unexpected(std::move(response).error());
        auto location = (*response)->header("Location");
        if (!request.follow_redirects || !is_redirect((*response)->status()) || !location)
            co_return std::move(*response);
        // The counter rises before the test: three redirects are followed, and a fourth redirect
        // response fails after four requests.
        if (++redirects > connector_max_redirects)
            co_return std::unexpected(Error(fmt::format("Too many redirects (more than {})", connector_max_redirects), ErrorKind::invalid_argument));
        auto status = (*response)->status();
        // 303 makes any method a GET, 301 and 302 only a POST; 307 and 308 repeat the method and
        // body.
        if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
            request.method = "GET";
            request.body.clear();
        }
        url = resolve_location(http.url, *location);
    }
}

ConnectorClient& shared_client()
{
    static std::once_flag once;
    static std::shared_ptr<ConnectorClient> client;
    // Concurrent first callers wait here until one of them has built the client.
    std::call_once(once, [] {
        auto built = ConnectorClient::create({});
        if (!built)
            panic(fmt::format("Failed to build shared HTTP client: {}", built.error()));
        client = std::move(*built);
    });
    return *client;
}

} // namespace palavo::connectors
