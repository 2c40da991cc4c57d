/*
 * Decides whether an endpoint text may be contacted and with which addresses. The text is trimmed
 * and split by libcurl's URL parser, then scheme, host name and literal address are checked in a
 * fixed order, and only a name that passes reaches the resolver. The answers then go through the
 * same private-address test as a literal, and the accepted list is returned so the caller can bind
 * the connection to it. The log form of a URL is made separately, by plain text search.
 */
#include <palavo/llm_client/endpoint.h>

#include <palavo/base/text.h>
#include <palavo/net/private_address.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>

#include <cstring>
#include <memory>
#include <optional>

namespace palavo::llm::client {

namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// None covers both a failed lookup and a part the URL does not have. libcurl allocates the text,
// so it is copied and then released with curl_free.
std::optional<std::string> url_part(CURLU* url, CURLUPart part)
{
    char* value = nullptr;
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr)
        return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

// The strict size test demands something before the suffix: with ".local", "printer.local" matches
// but ".local" alone does not.
bool ends_with_label(std::string_view host, std::string_view suffix)
{
    return host.size() > suffix.size() && host.ends_with(suffix);
}

class SystemResolver final : public HostResolver {
public:
    Result<std::vector<IpAddress>> resolve(std::string const& host, std::uint16_t port) override
    {
        addrinfo hints {};
        hints.ai_family = AF_UNSPEC;
        // One socket type keeps getaddrinfo from listing the same address once per type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        auto service = std::to_string(port);
        int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
        // A failed lookup yields no list, so there is nothing to free on this path.
        if (rc != 0)
            return err(ErrorKind::unavailable, "getaddrinfo {}: {}", host, gai_strerror(rc));
        std::vector<IpAddress> out;
        for (auto* entry = list; entry != nullptr; entry = entry->ai_next) {
            if (entry->ai_family == AF_INET) {
                std::array<std::uint8_t, 4> bytes {};
                std::memcpy(bytes.data(), &reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr, 4);
                out.push_back(IpAddress { bytes });
            } else if (entry->ai_family == AF_INET6) {
                std::array<std::uint8_t, 16> bytes {};
                std::memcpy(bytes.data(), &reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_addr, 16);
                out.push_back(IpAddress { bytes });
            }
        }
        freeaddrinfo(list);
        return out;
    }
};

} // namespace

Result<IpAddress> IpAddress::parse(std::string_view text)
{
    // inet_pton needs a terminated string, which a view does not promise.
    std::string copy(text);
    std::array<std::uint8_t, 4> v4 {};
    if (inet_pton(AF_INET, copy.c_str(), v4.data()) == 1)
        return IpAddress { v4 };
    std::array<std::uint8_t, 16> v6 {};
    if (inet_pton(AF_INET6, copy.c_str(), v6.data()) == 1)
        return IpAddress { v6 };
    return err(ErrorKind::invalid_argument, "not an IP address");
}

std::string IpAddress::to_string() const
{
    char buffer[INET6_ADDRSTRLEN] = {};
    if (auto const* v4 = std::get_if<0>(&octets))
        inet_ntop(AF_INET, v4->data(), buffer, sizeof buffer);
    else
        inet_ntop(AF_INET6, std::get<1>(octets).data(), buffer, sizeof buffer);
    return buffer;
}

IpAddress IpAddress::unmapped() const
{
    auto const* v6 = std::get_if<1>(&octets);
    if (v6 == nullptr)
        return *this;
    // The mapped form is ten zero bytes, two 0xff bytes, then the IPv4 bytes: a tail of 0a 00 00
    // 01 becomes 10.0.0.1. Any other prefix leaves the address as it is.
    for (int i = 0; i < 10; ++i)
        if ((*v6)[i] != 0)
            return *this;
    if ((*v6)[10] != 0xff || (*v6)[11] != 0xff)
        return *this;
    return IpAddress { std::array<std::uint8_t, 4> { (*v6)[12], (*v6)[13], (*v6)[14], (*v6)[15] } };
}

bool IpAddress::is_private() const
{
    auto plain = unmapped();
    if (auto const* v4 = std::get_if<0>(&plain.octets))
        return net::is_private_ipv4(*v4);
    return net::is_private_ipv6(std::get<1>(plain.octets));
}

std::shared_ptr<HostResolver> system_resolver()
{
    static auto resolver = std::make_shared<SystemResolver>();
    return resolver;
}

Result<ValidatedEndpoint> validated_endpoint_url(std::string_view endpoint, HostResolver& resolver,
    std::string_view private_exempt_url)
{
    auto text = trim(endpoint);
    if (text.empty())
        return err(ErrorKind::invalid_argument, "Endpoint URL is empty");
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    // The flag lets the parser accept schemes libcurl cannot fetch, so they reach the scheme check
    // below and get its more exact message.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return err(ErrorKind::invalid_argument, "Endpoint is not a valid URL");

    ValidatedEndpoint out;
    out.url = std::string(text);
    out.scheme = ascii_lower(url_part(url.get(), CURLUPART_SCHEME).value_or(""));
    auto host = ascii_lower(url_part(url.get(), CURLUPART_HOST).value_or(""));
    // The parser returns an IPv6 host in brackets; the comparisons and IpAddress::parse below need
    // it bare.
    if (host.starts_with('['))
        host.erase(0, 1);
    if (host.ends_with(']'))
        host.pop_back();
    out.host = host;
    out.loopback = host == "localhost" || host == "127.0.0.1" || host == "::1";

    // The scheme is judged before the host, so plain http to a private literal reports the http
    // rule and not the private-address rule.
    if (out.scheme == "http") {
        if (!out.loopback)
            return err(ErrorKind::invalid_argument, "Plain HTTP is only allowed for localhost loopback endpoints");
    } else if (out.scheme != "https") {
        return err(ErrorKind::invalid_argument, "Unsupported endpoint URL scheme");
    }
    if (host.empty())
        return err(ErrorKind::invalid_argument, "Endpoint URL is missing a host");

    auto literal = IpAddress::parse(host);
    bool internal = host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "0.0.0.0"
        || ends_with_label(host, ".local") || ends_with_label(host, ".internal") || (literal && literal->is_private());
    if (internal && !out.loopback)
        return err(ErrorKind::invalid_argument, "Private/internal endpoint URLs are not allowed");

    auto port_text = url_part(url.get(), CURLUPART_PORT);
    // An explicit port wins; without one, http gives 80 and https 443. The parser has already
    // refused ports that are not numbers up to 65535, so the conversion and the cast lose nothing.
    out.port = port_text ? static_cast<std::uint16_t>(std::stoul(*port_text)) : (out.scheme == "http" ? 80 : 443);
    // Nothing is looked up for these, so the address list stays empty.
    if (out.loopback || literal)
        return out;

    auto addresses = resolver.resolve(host, out.port);
    if (!addresses)
        return err(ErrorKind::unavailable, "Endpoint DNS resolution failed");
    if (addresses->empty())
        return err(ErrorKind::unavailable, "Endpoint DNS returned no addresses");
    // One private answer among public ones is enough to refuse the name. The exemption compares
    // the trimmed text exactly, so a trailing slash more or less loses it; when it holds, it holds
    // for the whole list and the loop can stop.
    for (auto const& address : *addresses) {
        if (address.is_private()) {
            if (private_exempt_url.empty() || text != private_exempt_url)
                return err(ErrorKind::invalid_argument, "Endpoint resolves to a private/internal address");
            break;
        }
    }
    out.addresses = std::move(*addresses);
    return out;
}

// Works on text alone, so it also accepts strings that are not valid URLs. For "u:p@host/a@b?c"
// the cut leaves "u:p@host/a@b", the path starts at 8, the last '@' up to there is at 3, and
// erasing four characters gives "host/a@b". The '@' in the path is not taken for user information.
std::string redact_url(std::string_view url)
{
    auto cut = url.find_first_of("?#");
    std::string out(url.substr(0, cut));
    auto authority = out.find("://");
    auto start = authority == std::string::npos ? 0 : authority + 3;
    auto path = out.find('/', start);
    auto at = out.rfind('@', path == std::string::npos ? std::string::npos : path);
    if (at != std::string::npos && at >= start)
        out.erase(start, at + 1 - start);
    return out;
}

} // namespace palavo::llm::client
