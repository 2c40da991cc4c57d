/*
 * Turns URL text into encoded, normalised parts and joins such parts back into text. Url::parse
 * works from the outside in: it trims, checks the scheme, cuts fragment and query off the end,
 * then splits the authority into credentials, host and port, and gives up as soon as one of its
 * helpers finds bad input. The text it stores is already percent-encoded, so serialize only
 * concatenates. The public encoding and decoding functions are thin calls on the same two loops
 * the parser relies on, and nothing is kept between calls.
 */
#include <palavo/net/url.h>

#include <palavo/base/text.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace palavo::net {

namespace {

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool special_scheme(std::string_view scheme)
{
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

enum class EncodeSet { userinfo, path, query, fragment, opaque, component };

// "%" is in no set but component, so escapes already present in a URL are not escaped twice, while
// a component value has its own "%" written as "%25". The flag for special schemes matters only
// for "'" in a query.
bool needs_encoding(unsigned char c, EncodeSet set, bool special)
{
    if (c < 0x20 || c > 0x7e)
        return true;
    switch (set) {
    case EncodeSet::opaque:
        return false;
    case EncodeSet::component:
        return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~');
    case EncodeSet::fragment:
        return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || (special && c == '\'');
    case EncodeSet::path:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}'
            || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^'
            || c == '|';
    }
    return false;
}

// Works byte by byte, so a two-byte UTF-8 letter such as C3 A9 becomes "%C3%A9".
std::string percent_encode(std::string_view text, EncodeSet set, bool special)
{
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (needs_encoding(c, set, special))
            out += fmt::format("%{:02X}", c);
        else
            out += ch;
    }
    return out;
}

// Serves as a test as well as a conversion: -1 marks a character that is no hexadecimal digit.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Makes a single pass and never looks at its own output again: "%2541" gives "%41", and in a form
// "%2B" gives a real "+", not a space.
std::string decode_escapes(std::string_view text, bool plus_is_space)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (plus_is_space && text[i] == '+') {
            out += ' ';
            continue;
        }
        // Both digits must be inside the text: for "%4" the test is 2 < 2, so the "%" is copied as
        // it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool forbidden_host_char(unsigned char c)
{
    if (c <= 0x20 || c == 0x7f)
        return true;
    switch (c) {
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
        return true;
    default:
        return false;
    }
}

// Applied after decoding, so a "%" found here is a stray one or came from "%25".
bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c == '%'; }

// Gives at least one part, even for empty text, so callers may use back() unchecked. The parts are
// views into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto at = text.find(separator, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// One dotted part of an IPv4 host: decimal, "0x" hexadecimal or "0"-prefixed octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part)
{
    if (part.empty())
        return std::nullopt;
    unsigned radix = 10;
    // "0x7f" is read as 127 and "010" as 8; a lone "0" stays decimal.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    // Only a bare "0x" gets here with nothing left, and it counts as zero.
    if (part.empty())
        return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        int digit = hex_value(c);
        if (digit < 0 || unsigned(digit) >= radix)
            return std::nullopt;
        value = value * radix + unsigned(digit);
        // Stopping here keeps the 64-bit value from overflowing on long digit strings. 2^40
        // exceeds every limit parse_ipv4 checks, so such a part is refused in any position.
        if (value > 0xffffffffull)
            return std::uint64_t(1) << 40; // out of range; reported by the caller
    }
    return value;
}

// Decides whether a host must be an IPv4 address, going by its last label and ignoring one
// trailing dot. "a.1" counts as numeric and is then refused by parse_ipv4 instead of passing as a
// name.
bool ends_in_number(std::string_view host)
{
    auto parts = split(host, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    auto last = parts.back();
    if (!last.empty() && std::ranges::all_of(last, is_digit))
        return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
        return std::ranges::all_of(last.substr(2), [](char c) { return hex_value(c) >= 0; });
    return false;
}

// Accepts one to four parts, where the last one fills all the bytes the others leave, and writes
// the result as four decimal numbers.
std::optional<std::string> parse_ipv4(std::string_view host)
{
    auto parts = split(host, '.');
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto number = ipv4_number(part);
        if (!number)
            return std::nullopt;
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255)
            return std::nullopt;
    // With n parts the last may take 5 - n bytes: for "127.1" the limit is 2^24, for four parts it
    // is 256.
    if (numbers.back() >= (std::uint64_t(1) << (8 * (5 - numbers.size()))))
        return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255, address & 255);
}

// Going to binary and back gives different spellings of an address one text form, so
// "0:0:0:0:0:0:0:1" becomes "[::1]".
std::optional<std::string> parse_ipv6(std::string_view inside)
{
    std::string text(inside);
    in6_addr address {};
    if (::inet_pton(AF_INET6, text.c_str(), &address) != 1)
        return std::nullopt;
    char buffer[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET6, &address, buffer, sizeof buffer))
        return std::nullopt;
    return "[" + std::string(buffer) + "]";
}

// Brackets mean IPv6 for any scheme. Otherwise a special scheme gets a decoded, lower-cased name
// or IPv4 address, while other schemes keep the host's case and its escapes.
std::optional<std::string> parse_host(std::string_view text, bool special)
{
    if (text.starts_with('[')) {
        if (!text.ends_with(']'))
            return std::nullopt;
        return parse_ipv6(text.substr(1, text.size() - 2));
    }
    if (!special) {
        if (std::ranges::any_of(text, [](char c) { return forbidden_host_char(static_cast<unsigned char>(c)); }))
            return std::nullopt;
        return percent_encode(text, EncodeSet::opaque, false);
    }
    // Decoding comes before the character check, so an escaped delimiter is caught too: "a%2Fb"
    // becomes "a/b" and is refused.
    auto domain = ascii_lower(percent_decode(text));
    // Internationalised names would need IDNA processing; endpoints are ASCII.
    for (char ch : domain) {
        auto c = static_cast<unsigned char>(ch);
        if (c > 0x7e || forbidden_domain_char(c))
            return std::nullopt;
    }
    if (domain.empty())
        return std::nullopt;
    // A host that looks numeric but does not parse fails as a whole; it never falls back to being
    // a name.
    if (ends_in_number(domain))
        return parse_ipv4(domain);
    return domain;
}

std::optional<std::uint16_t> parse_port(std::string_view text)
{
    // Five digits at most keep the sum at or below 99999, so it cannot overflow before the range
    // check.
    if (text.empty() || text.size() > 5 || !std::ranges::all_of(text, is_digit))
        return std::nullopt;
    unsigned value = 0;
    for (char c : text)
        value = value * 10 + unsigned(c - '0');
    if (value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Resolves "." and ".." segments of a hierarchical path.
std::string normalize_path(std::string_view raw, bool special)
{
    // The segments below are views into this copy, so it has to live until the loop has ended.
    std::string unified(raw);
    if (special)
        std::ranges::replace(unified, '\\', '/');
    if (unified.empty())
        return special ? "/" : "";
    // The leading "/" is dropped first, or it would yield an empty first segment and double the
    // slash in the output.
    auto segments = split(std::string_view(unified).substr(unified.front() == '/' ? 1 : 0), '/');
    std::vector<std::string> kept;
    bool trailing_slash = false;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        auto lowered = ascii_lower(segments[i]);
        bool last = i + 1 == segments.size();
        if (lowered == "." || lowered == "%2e") {
            trailing_slash = last;
            continue;
        }
        if (lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e") {
            // A ".." above the root is ignored: "/../a" gives "/a".
            if (!kept.empty())
                kept.pop_back();
            // A dot segment at the end leaves a directory: "/a/b/.." gives "/a/", not "/a".
            trailing_slash = last;
            continue;
        }
        // Empty segments are kept, which preserves "/a//b" and the final slash of "/a/".
        kept.push_back(percent_encode(segments[i], EncodeSet::path, special));
        trailing_slash = false;
    }
    std::string out;
    for (auto const& segment : kept)
        out += "/" + segment;
    if (trailing_slash || out.empty())
        out += "/";
    return out;
}

} // namespace

// Compares exactly, so the scheme must already be in lower case, as Url::parse stores it.
std::optional<std::uint16_t> default_port(std::string_view scheme)
{
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

bool Url::is_special() const { return special_scheme(scheme); }

std::optional<std::uint16_t> Url::port_or_known_default() const { return port ? port : default_port(scheme); }

std::optional<Url> Url::parse(std::string_view text)
{
    while (!text.empty() && is_c0_or_space(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && is_c0_or_space(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    // The ends are trimmed by now: a trailing newline is forgiven, but one inside the text makes
    // the parse fail.
    if (std::ranges::any_of(text, [](char c) { return is_control(static_cast<unsigned char>(c)); }))
        return std::nullopt;

    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0]))
        return std::nullopt;
    for (char c : text.substr(0, colon))
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
            return std::nullopt;

    Url url;
    // Must be set before is_special is asked, since that looks at the stored, lower-cased scheme.
    url.scheme = ascii_lower(text.substr(0, colon));
    bool special = url.is_special();
    auto rest = text.substr(colon + 1);

    // Fragment and query come off the end first; neither may hold the other's marker.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::fragment, special);
        rest = rest.substr(0, hash);
    }
    // Searches only what precedes the fragment: in "/p#a?b" the "?" belongs to the fragment and
    // there is no query.
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        url.query = percent_encode(rest.substr(question + 1), EncodeSet::query, special);
        rest = rest.substr(0, question);
    }

    // Special schemes treat a backslash as a slash, here, at the end of the authority and in the
    // path.
    bool has_authority = rest.starts_with("//") || (special && (rest.starts_with("\\\\") || rest.starts_with("/\\") || rest.starts_with("\\/")));
    if (!has_authority) {
        // "http:foo" is refused, while "mailto:x" keeps everything after the scheme as its path.
        if (special)
            return std::nullopt;
        url.path = percent_encode(rest, EncodeSet::opaque, false);
        return url;
    }
    rest.remove_prefix(2);
    auto authority_end = rest.find_first_of(special ? "/\\" : "/");
    auto authority = rest.substr(0, authority_end);
    auto path = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

    // The last "@" ends the credentials and the first ":" inside them ends the user name:
    // "u:p@q@h" has password "p%40q" and host "h".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        auto userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        auto separator = userinfo.find(':');
        url.username = percent_encode(userinfo.substr(0, separator), EncodeSet::userinfo, special);
        if (separator != std::string_view::npos)
            url.password = percent_encode(userinfo.substr(separator + 1), EncodeSet::userinfo, special);
    }

    std::string_view host_text = authority;
    std::optional<std::string_view> port_text;
    // A bracketed host holds colons of its own, so the port is looked for only after the "]".
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host_text = authority.substr(0, close + 1);
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return std::nullopt;
            port_text = after.substr(1);
        }
    } else if (auto port_colon = authority.find(':'); port_colon != std::string_view::npos) {
        host_text = authority.substr(0, port_colon);
        port_text = authority.substr(port_colon + 1);
    }

    if (!host_text.empty()) {
        auto host = parse_host(host_text, special);
        if (!host)
            return std::nullopt;
        url.host = std::move(*host);
    } else if (url.has_credentials() || (port_text && !port_text->empty())) {
        return std::nullopt;
    }
    if (port_text && !port_text->empty()) {
        auto port = parse_port(*port_text);
        if (!port)
            return std::nullopt;
        // A scheme without a known default gives an empty optional, which equals no number, so its
        // port is always kept.
        if (*port != default_port(url.scheme))
            url.port = port;
    }
    url.path = normalize_path(path, special);
    return url;
}

// The "//" depends on the host or a special scheme, so an opaque URL comes back as scheme, colon
// and path.
std::string Url::serialize() const
{
    std::string out = scheme + ":";
    if (host || is_special()) {
        out += "//";
        if (has_credentials()) {
            out += username;
            if (!password.empty())
                out += ":" + password;
            out += "@";
        }
        if (host)
            out += *host;
        if (port)
            out += fmt::format(":{}", *port);
    }
    out += path;
    if (query)
        out += "?" + *query;
    if (fragment)
        out += "#" + *fragment;
    return out;
}

bool is_loopback_host(std::string_view host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (iequals_ascii(host, "localhost"))
        return true;
    std::string text(host);
    in_addr v4 {};
    // Takes only the full dotted form. A short one such as "127.1" is recognised once Url::parse
    // has rewritten it.
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6 {};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1)
        return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    return false;
}

std::string percent_decode(std::string_view text) { return decode_escapes(text, false); }

std::string percent_encode_component(std::string_view text) { return percent_encode(text, EncodeSet::component, false); }

std::string form_decode(std::string_view text) { return decode_escapes(text, true); }

} // namespace palavo::net
