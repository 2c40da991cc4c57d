/*
 * Turns provider names, endpoints, stored JSON and vendor replies into typed values, and joins
 * built-in vendors with custom providers in one registry. A name is trimmed and lower-cased,
 * matched to a ProviderKind or a custom slug, and then expanded into a ResolvedProvider with
 * endpoint, key account and wire family. Vendor facts come from one constant table indexed by the
 * kind's value, while a separate order array drives listings and error texts. Custom providers
 * have their endpoint normalised before it is checked, so errors and stored values show the same
 * form of the address.
 */
#include <palavo/llm/provider_json.h>
#include <palavo/llm/provider_registry.h>

#include <palavo/base/text.h>

#include <algorithm>
#include <charconv>
#include <cctype>

namespace palavo::llm {

namespace {

// Aliases here must be lower case: from_str lower-cases the input and then compares exactly, so an
// entry with a capital letter could not match.
constexpr std::string_view corvane_aliases[] = { "corvane", "crvn", "corvane_responses" };
constexpr std::string_view corvane_hosts[] = { corvane_api_host, "gateway.corvane.ai" };
constexpr std::string_view openai_aliases[] = { "openai", "openai_responses" };
constexpr std::string_view xai_aliases[] = { "xai", "grok", "xai_responses" };
constexpr std::string_view anthropic_aliases[] = { "anthropic", "anthropic_messages" };

// Indexed by the kind's value.
ProviderIdentity const identities[] = {
    { "openai-responses", openai_aliases, "OpenAI (Responses)", "LLM_OPENAI_API_KEY", "LLM_OPENAI_ACCOUNT_TOKENS",
        "https://api.openai.com/v1/responses", {}, "gpt-4.1", "gpt-5.5", ProviderKind::OpenAiResponses, WireFamily::OpenAiResponses },
    { "anthropic-messages", anthropic_aliases, "Anthropic (Messages)", "LLM_ANTHROPIC_API_KEY", "LLM_ANTHROPIC_ACCOUNT_TOKENS",
        "https://api.anthropic.com/v1/messages", {}, "claude-sonnet-5", "claude-opus-5", ProviderKind::AnthropicMessages,
        WireFamily::AnthropicMessages },
    { "xai-responses", xai_aliases, "xAI (Grok)", "LLM_XAI_API_KEY", "LLM_XAI_ACCOUNT_TOKENS", "https://api.x.ai/v1/responses", {},
        "grok-4.5", "grok-4.5", ProviderKind::XaiResponses, WireFamily::OpenAiResponses },
    { "corvane-responses", corvane_aliases, "Corvane", "LLM_CORVANE_API_KEY", {}, "https://api.corvane.ai/v1/responses", corvane_hosts,
        "wicket", "wicket", ProviderKind::CorvaneResponses, WireFamily::OpenAiResponses },
};

// Display order, independent of the enum values that index the identity table. It fixes the
// sequence of provider listings and of the ids in the parse error, so a new kind must be added
// both here and in the table.
std::array<ProviderKind, 4> const listing_order = {
    ProviderKind::CorvaneResponses,
    ProviderKind::OpenAiResponses,
    ProviderKind::XaiResponses,
    ProviderKind::AnthropicMessages,
};

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// Compares byte ranges instead of using the locale, so the bytes of a multi-byte UTF-8 letter
// count as separators in slug.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The authority of "scheme://authority/...": up to the first "/", "?" or "#".
std::string_view authority_of(std::string_view endpoint)
{
    auto scheme_end = endpoint.find("://");
    // Text without a scheme has no authority, so the caller gets an empty view instead of a guess
    // at the host.
    if (scheme_end == std::string_view::npos)
        return {};
    auto rest = endpoint.substr(scheme_end + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
}

// Decides by spelling alone, with no name lookup. The host must come without a port, and an IPv6
// literal from host_of_authority arrives with its brackets.
bool is_loopback_host(std::string_view host)
{
    if (iequals_ascii(host, "localhost") || host == "[::1]" || host == "::1")
        return true;
    // 127.0.0.0/8 as a dotted quad.
    int parts = 0;
    std::string_view rest = host;
    // Remembers the first number, because the network is decided by that one alone while the loop
    // still has to check the others.
    int first = -1;
    while (true) {
        auto dot = rest.find('.');
        auto piece = rest.substr(0, dot);
        int value = 0;
        auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        // The end pointer must reach the end of the piece, otherwise "1x" would count as 1. In
        // "127.0.0.1.example" the fifth piece holds no number, so the whole host is refused.
        if (piece.empty() || piece.size() > 3 || ec != std::errc() || end != piece.data() + piece.size() || value > 255)
            return false;
        if (parts == 0)
            first = value;
        ++parts;
        if (dot == std::string_view::npos)
            break;
        // Skips the dot as well. A trailing dot leaves an empty piece for the next round, which
        // makes the host fail.
        rest.remove_prefix(dot + 1);
    }
    return parts == 4 && first == 127;
}

// The host of an authority without user information: "[v6]" keeps its brackets.
std::string_view host_of_authority(std::string_view authority)
{
    // A bracketed address has colons of its own, so it must be cut at the bracket before the port
    // rule below applies: "[::1]:8080" gives "[::1]". Without a closing bracket the text comes
    // back whole and matches no loopback name.
    if (authority.starts_with("[")) {
        auto close = authority.find(']');
        return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
    }
    return authority.substr(0, authority.find(':'));
}

} // namespace

// These words are the stored JSON form and must stay in step with wire_family_from_json, or saved
// providers stop loading.
std::string_view wire_family_json(WireFamily wire)
{
    return wire == WireFamily::OpenAiResponses ? "responses" : "messages";
}

// Exact match without trimming or case folding, unlike wire_family::parse, which also takes the
// longer spellings.
std::optional<WireFamily> wire_family_from_json(std::string_view text)
{
    if (text == "responses")
        return WireFamily::OpenAiResponses;
    if (text == "messages")
        return WireFamily::AnthropicMessages;
    return std::nullopt;
}

std::string_view debug_name(WireFamily wire)
{
    return wire == WireFamily::OpenAiResponses ? "OpenAiResponses" : "AnthropicMessages";
}

namespace wire_family {

std::optional<WireFamily> parse(std::string_view text)
{
    auto word = ascii_lower(trim(text));
    if (word == "responses" || word == "openai-responses")
        return WireFamily::OpenAiResponses;
    if (word == "messages" || word == "anthropic-messages")
        return WireFamily::AnthropicMessages;
    return std::nullopt;
}

std::string normalize_endpoint(WireFamily wire, std::string_view endpoint)
{
    auto text = trim(endpoint);
    // Trailing slashes must go first, since the suffix tests compare against the very end of the
    // text.
    while (text.ends_with('/'))
        text.remove_suffix(1);
    static constexpr std::string_view responses_suffixes[] = { "/v1/responses", "/v1/chat/completions", "/v1/completions" };
    static constexpr std::string_view messages_suffixes[] = { "/v1/messages", "/v1/responses" };
    // The two lists differ in length and so in type, and the conditional needs both sides
    // converted to a span first.
    std::span<std::string_view const> suffixes = wire == WireFamily::OpenAiResponses
        ? std::span<std::string_view const>(responses_suffixes)
        : std::span<std::string_view const>(messages_suffixes);
    bool cut = false;
    for (auto suffix : suffixes) {
        if (text.ends_with(suffix)) {
            text.remove_suffix(suffix.size());
            cut = true;
            // One suffix at most is removed, so a base path that itself ends in a known suffix
            // keeps it.
            break;
        }
    }
    if (!cut && text.ends_with("/v1"))
        text.remove_suffix(3);
    std::string out(text);
    out += wire == WireFamily::OpenAiResponses ? "/v1/responses" : "/v1/messages";
    return out;
}

} // namespace wire_family

std::array<ProviderKind, 4> const& provider_listing_order() { return listing_order; }

// Lists the accepted ids in display order, without the aliases. The quoted text is the trimmed,
// lower-cased word that from_str stored, not the raw input.
std::string ParseProviderError::message() const
{
    std::string expected;
    for (auto kind : listing_order) {
        if (!expected.empty())
            expected += ", ";
        expected += fmt::format("'{}'", provider_kind::as_str(kind));
    }
    return fmt::format("unknown LLM provider '{}' (expected {})", text, expected);
}

namespace provider_kind {

// Unchecked index into the table: the rows must stand in the order of the enum's values, and the
// kind must be one of its enumerators.
ProviderIdentity const& identity(ProviderKind kind) { return identities[static_cast<std::size_t>(kind)]; }
std::string_view as_str(ProviderKind kind) { return identity(kind).id; }
std::string_view display_name(ProviderKind kind) { return identity(kind).display_name; }
std::string_view api_key_account(ProviderKind kind) { return identity(kind).api_key_account; }
std::optional<std::string_view> token_account(ProviderKind kind)
{
    auto account = identity(kind).token_account;
    // An empty table entry means the kind has no token account, as in the Corvane row, and becomes
    // nullopt so that callers don't use an empty name.
    return account.empty() ? std::nullopt : std::optional(account);
}
std::string_view endpoint(ProviderKind kind) { return identity(kind).endpoint; }
WireFamily wire_family(ProviderKind kind) { return identity(kind).wire; }

std::string_view debug_name(ProviderKind kind)
{
    switch (kind) {
    case ProviderKind::OpenAiResponses:
        return "OpenAiResponses";
    case ProviderKind::AnthropicMessages:
        return "AnthropicMessages";
    case ProviderKind::XaiResponses:
        return "XaiResponses";
    case ProviderKind::CorvaneResponses:
        return "CorvaneResponses";
    }
    // Reached only for a value outside the enumerators. Without it the function would end with no
    // return value.
    return "?";
}

std::string_view default_model(ProviderKind kind, bool assistive)
{
    return assistive ? identity(kind).assistive_model : identity(kind).formatting_model;
}

std::string host(ProviderKind kind) { return endpoint_host(identity(kind).endpoint); }

// Compares whole host names without regard to ASCII case; a subdomain of a listed host does not
// match. The candidate must be a bare host, with no scheme or port.
bool matches_host(ProviderKind kind, std::string_view candidate)
{
    if (iequals_ascii(candidate, host(kind)))
        return true;
    return std::ranges::any_of(identity(kind).extra_hosts, [&](std::string_view extra) { return iequals_ascii(candidate, extra); });
}

// Accepts an id or an alias after trimming and lower-casing, so "  OpenAI  " finds the OpenAI row.
// A spelling shared by two rows would go to the one earlier in the listing order.
std::expected<ProviderKind, ParseProviderError> from_str(std::string_view text)
{
    auto word = ascii_lower(trim(text));
    for (auto kind : listing_order) {
        auto const& row = identity(kind);
        if (word == row.id || std::ranges::find(row.aliases, std::string_view(word)) != row.aliases.end())
            return kind;
    }
    return std::unexpected(ParseProviderError { std::move(word) });
}

} // namespace provider_kind

// Reads either a custom reference or a vendor word. The prefix is recognised in all lower or all
// upper case; "Custom:x" falls through to the vendor lookup and fails there.
std::optional<ProviderRef> ProviderRef::parse(std::string_view text)
{
    auto trimmed = trim(text);
    if (trimmed.starts_with("custom:") || trimmed.starts_with("CUSTOM:")) {
        // Seven is the length of the prefix. Space after the colon is trimmed, and the id is
        // lower-cased before it is compared with its slug.
        auto id = ascii_lower(trim(trimmed.substr(7)));
        // The id must already be in slug form, not merely convertible to it. "my proxy" has the
        // slug "my-proxy", which differs, so it is refused rather than quietly pointed at another
        // provider.
        if (id.empty() || slug(id) != id)
            return std::nullopt;
        return ProviderRef::custom(std::move(id));
    }
    auto kind = provider_kind::from_str(trimmed);
    if (!kind)
        return std::nullopt;
    return ProviderRef::vendor(*kind);
}

// The view points into this object and must not outlive it. Kind and custom id exclude each other,
// so exactly one of the two getters has a value.
std::optional<std::string_view> ProviderRef::custom_id() const
{
    if (m_kind)
        return std::nullopt;
    return std::string_view(m_custom_id);
}

std::string ProviderRef::as_string() const
{
    if (m_kind)
        return std::string(provider_kind::as_str(*m_kind));
    return "custom:" + m_custom_id;
}

std::string ProviderError::message() const
{
    switch (m_kind) {
    case Kind::EmptyName:
        return "provider name must contain a letter or digit";
    case Kind::InvalidEndpoint:
        return fmt::format("endpoint '{}' needs an http(s) scheme and a host", m_payload);
    case Kind::InsecureEndpoint:
        return fmt::format("endpoint '{}' must use https; plain http is accepted only for a loopback host", m_payload);
    case Kind::DuplicateId:
        return fmt::format("a custom provider with id '{}' already exists", m_payload);
    case Kind::UnknownProvider:
        return fmt::format("unknown provider '{}'", m_payload);
    }
    return "provider error";
}

// Derives the id from the name, then normalises the endpoint and checks it in two stages: scheme
// and host first, then the rule for plain http. A missing host is therefore reported as invalid,
// not as insecure. Uniqueness of the id is not tested here, since the function sees a single
// provider.
std::expected<CustomProvider, ProviderError> CustomProvider::create(std::string_view name, WireFamily wire, std::string_view endpoint)
{
    auto trimmed_name = trim(name);
    auto id = slug(trimmed_name);
    if (id.empty())
        return std::unexpected(ProviderError::empty_name());
    auto normalized = wire_family::normalize_endpoint(wire, endpoint);
    if (!(normalized.starts_with("http://") || normalized.starts_with("https://")) || endpoint_host(normalized).empty())
        return std::unexpected(ProviderError::invalid_endpoint(std::move(normalized)));
    if (!credential_endpoint_allowed(normalized))
        return std::unexpected(ProviderError::insecure_endpoint(std::move(normalized)));
    return CustomProvider { std::move(id), std::string(trimmed_name), wire, std::move(normalized) };
}

std::string CustomProvider::key_account() const { return custom_key_account(id); }

std::string to_json_text(CustomProvider const& provider) { return custom_provider_to_json(provider).dump(); }

Result<CustomProvider> custom_provider_from_json_text(std::string_view text)
{
    // The last argument turns exceptions off; a syntax error gives a discarded value, which is
    // tested next.
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded())
        return err(ErrorKind::corrupt, "custom provider is not valid JSON");
    return custom_provider_from_json(value);
}

// Describes a value for the type errors of custom_provider_from_json. Scalars include their
// content, and dump puts a string in quotes with escapes, while arrays and objects are named only
// by shape.
std::string json_type_phrase(nlohmann::json const& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.dump());
    case nlohmann::json::value_t::number_float:
        return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::string:
        return fmt::format("string {}", value.dump());
    case nlohmann::json::value_t::array:
        return "sequence";
    case nlohmann::json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

// Uses ordered_json so the keys keep the order of insertion; plain nlohmann::json would sort them
// and put "endpoint" first.
nlohmann::ordered_json custom_provider_to_json(CustomProvider const& provider)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = provider.id;
    out["name"] = provider.name;
    out["wire"] = std::string(wire_family_json(provider.wire));
    out["endpoint"] = provider.endpoint;
    return out;
}

// Accepts an object with named fields or an array with the same fields by position. It checks
// presence, type and the wire word; id, name and endpoint are taken as written, without the rules
// of CustomProvider::create.
Result<CustomProvider> custom_provider_from_json(nlohmann::json const& value)
{
    // This order is also the array layout and the order of the texts used at the end, so it can't
    // be changed on its own.
    static constexpr std::string_view keys[] = { "id", "name", "wire", "endpoint" };
    std::array<nlohmann::json const*, 4> found {};
    if (value.is_object()) {
        for (std::size_t i = 0; i < 4; ++i) {
            auto it = value.find(std::string(keys[i]));
            if (it != value.end())
                found[i] = &*it;
        }
    } else if (value.is_array()) {
        // A longer array is refused because its extra element has no field, whereas unknown keys
        // in an object are ignored. A shorter one passes here and fails below with the name of the
        // first field it lacks.
        if (value.size() > 4)
            return err(ErrorKind::corrupt, "invalid length {}, expected struct CustomProvider with 4 elements", value.size());
        for (std::size_t i = 0; i < value.size(); ++i)
            found[i] = &value[i];
    } else {
        return err(ErrorKind::corrupt, "invalid type: {}, expected struct CustomProvider", json_type_phrase(value));
    }
    std::array<std::string, 4> texts;
    for (std::size_t i = 0; i < 4; ++i) {
        if (!found[i])
            return err(ErrorKind::corrupt, "missing field `{}`", keys[i]);
        if (!found[i]->is_string())
            return err(ErrorKind::corrupt, "{}: invalid type: {}, expected a string", keys[i], json_type_phrase(*found[i]));
        texts[i] = found[i]->get<std::string>();
    }
    auto wire = wire_family_from_json(texts[2]);
    if (!wire)
        return err(ErrorKind::corrupt, "wire: unknown variant `{}`, expected `responses` or `messages`", texts[2]);
    return CustomProvider { std::move(texts[0]), std::move(texts[1]), *wire, std::move(texts[3]) };
}

bool ResolvedProvider::supports_vision(std::string_view model) const
{
    // Custom providers have no capability table, so they are taken to support images whatever the
    // model.
    if (auto kind = provider.kind())
        return capability_policy(*kind, model).vision;
    return true;
}

// Vendors come first in listing order, then custom providers in stored order, so the vendor
// positions don't move when custom ones are added.
std::vector<ResolvedProvider> ProviderRegistry::all() const
{
    std::vector<ResolvedProvider> out;
    out.reserve(listing_order.size() + m_custom.size());
    for (auto kind : listing_order)
        out.push_back(resolve_vendor(kind));
    for (auto const& provider : m_custom)
        out.push_back(resolve_custom(provider));
    return out;
}

std::optional<ResolvedProvider> ProviderRegistry::resolve(ProviderRef const& ref) const
{
    if (auto kind = ref.kind())
        return resolve_vendor(*kind);
    // The dereference relies on the reference having no kind at this point, which is when
    // custom_id returns a value.
    auto id = *ref.custom_id();
    for (auto const& provider : m_custom) {
        if (provider.id == id)
            return resolve_custom(provider);
    }
    return std::nullopt;
}

// The prefix test repeats the one in ProviderRef::parse so that a bad custom id and a bad vendor
// word get different errors. An id that is malformed and one that is merely absent are both
// reported as unknown.
Result<ResolvedProvider> ProviderRegistry::resolve_text(std::string_view text) const
{
    auto trimmed = trim(text);
    if (trimmed.starts_with("custom:") || trimmed.starts_with("CUSTOM:")) {
        auto ref = ProviderRef::parse(trimmed);
        auto resolved = ref ? resolve(*ref) : std::nullopt;
        if (!resolved)
            return std::unexpected(ProviderError::unknown_provider(ascii_lower(trim(trimmed.substr(7)))).to_error());
        return std::move(*resolved);
    }
    auto kind = provider_kind::from_str(trimmed);
    if (!kind)
        return std::unexpected(kind.error().to_error());
    return resolve_vendor(*kind);
}

ResolvedProvider ProviderRegistry::resolve_vendor(ProviderKind kind)
{
    auto const& row = provider_kind::identity(kind);
    std::optional<ProviderKind> account;
    // Leaves the account provider empty for Corvane, in line with its empty token account in the
    // table.
    if (kind != ProviderKind::CorvaneResponses)
        account = kind;
    return ResolvedProvider {
        std::string(row.display_name),
        std::string(row.endpoint),
        std::string(row.api_key_account),
        ProviderRef::vendor(kind),
        row.wire,
        true,
        account,
    };
}

ResolvedProvider ProviderRegistry::resolve_custom(CustomProvider const& provider)
{
    return ResolvedProvider {
        provider.name,
        provider.endpoint,
        provider.key_account(),
        ProviderRef::custom(provider.id),
        provider.wire,
        false,
        std::nullopt,
    };
}

// Of the flags, only the first, temperature, depends on the model, and only in the Messages
// family: it is set when the name contains "sonnet" in any case. The last flag is vision, which is
// true on both paths.
CapabilityPolicy capability_policy(ProviderKind kind, std::string_view model)
{
    if (provider_kind::wire_family(kind) == WireFamily::OpenAiResponses)
        return CapabilityPolicy { true, false, false, true };
    bool sonnet = ascii_lower(model).find("sonnet") != std::string::npos;
    return CapabilityPolicy { sonnet, true, true, true };
}

bool provider_supports_vision(ProviderKind kind, std::string_view model) { return capability_policy(kind, model).vision; }

// The status must look like a bad request and the text must mention reasoning. A 500 that names
// the parameter is not a rejection, nor is a 400 about temperature.
bool is_reasoning_param_rejection(std::string_view message)
{
    bool bad_request = message.starts_with("HTTP 400") || message.starts_with("Agent SSE HTTP 400")
        || message.find("SSE error bad_request") != std::string_view::npos;
    return bad_request && ascii_lower(message).find("reasoning") != std::string::npos;
}

namespace reasoning_effort {

namespace {
// Positions equal the ReasoningEffort values, and both parse and as_str cast between them, so the
// two must change together.
constexpr std::string_view words[] = { "none", "minimal", "low", "medium", "high", "xhigh" };
}

std::optional<ReasoningEffort> parse(std::string_view text)
{
    auto trimmed = trim(text);
    // "off" is accepted on input only; as_str writes the same value as "none".
    if (iequals_ascii(trimmed, "off"))
        return ReasoningEffort::None;
    for (std::size_t i = 0; i < std::size(words); ++i) {
        if (iequals_ascii(trimmed, words[i]))
            return static_cast<ReasoningEffort>(i);
    }
    return std::nullopt;
}

std::string_view as_str(ReasoningEffort effort) { return words[static_cast<std::size_t>(effort)]; }

} // namespace reasoning_effort

// Keeps ASCII letters and digits, lower-cased, and turns each run of other bytes between them into
// one hyphen. "--a__b--" gives "a-b", and text without such characters gives an empty string. A
// result never starts or ends with a hyphen, so applying slug again changes nothing, which
// ProviderRef::parse depends on.
std::string slug(std::string_view text)
{
    std::string out;
    bool pending_break = false;
    for (char c : text) {
        if (is_ascii_alnum(c)) {
            // The hyphen is written only when another letter or digit follows, which drops leading
            // and trailing separators without a later trim.
            if (pending_break && !out.empty())
                out += '-';
            pending_break = false;
            out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        } else {
            pending_break = true;
        }
    }
    return out;
}

std::string endpoint_host(std::string_view endpoint)
{
    auto part = endpoint;
    if (auto scheme = part.find("://"); scheme != std::string_view::npos) {
        part = part.substr(scheme + 3);
        if (auto second = part.find("://"); second != std::string_view::npos)
            part = part.substr(0, second);
    }
    return std::string(part.substr(0, part.find_first_of("/:?#")));
}

// Expects a slug. Since a slug contains hyphens but no underscores, two different ids can't end up
// with the same account name.
std::string custom_key_account(std::string_view id)
{
    std::string out = "LLM_CUSTOM_";
    for (char c : id)
        out += c == '-' ? '_' : ascii_upper(c);
    out += "_API_KEY";
    return out;
}

bool is_custom_key_account(std::string_view account)
{
    constexpr std::string_view prefix = "LLM_CUSTOM_";
    constexpr std::string_view suffix = "_API_KEY";
    if (!account.starts_with(prefix))
        return false;
    auto rest = account.substr(prefix.size());
    // The length must exceed the suffix so that an empty id is refused: in "LLM_CUSTOM__API_KEY"
    // the rest is the suffix itself.
    return rest.size() > suffix.size() && rest.ends_with(suffix);
}

// Allows https to any non-empty host and plain http to loopback only. Scheme prefixes are compared
// in lower case exactly.
bool credential_endpoint_allowed(std::string_view endpoint)
{
    auto authority = authority_of(endpoint);
    // Without an "@" rfind gives npos, and adding one wraps to zero, so the whole authority is
    // kept.
    if (endpoint.starts_with("https://"))
        return !host_of_authority(authority.substr(authority.rfind('@') + 1)).empty();
    if (!endpoint.starts_with("http://"))
        return false;
    // A user-information part would let "http://localhost@host/" pass as loopback.
    if (authority.find('@') != std::string_view::npos)
        return false;
    return is_loopback_host(host_of_authority(authority));
}

namespace {

// Tolerant reader for the model lists: a reply of the wrong shape gives an empty list and an
// unusable element is skipped, so an empty result doesn't tell a bad reply from one without
// models. Order and repeated ids are kept.
std::vector<ListedModel> models_from_response(std::string_view reply_json, bool with_display_name)
{
    std::vector<ListedModel> out;
    auto reply = nlohmann::json::parse(reply_json, nullptr, false);
    if (!reply.is_object())
        return out;
    auto data = reply.find("data");
    if (data == reply.end() || !data->is_array())
        return out;
    for (auto const& element : *data) {
        if (!element.is_object())
            continue;
        auto id = element.find("id");
        if (id == element.end() || !id->is_string())
            continue;
        auto trimmed = std::string(trim(id->get_ref<std::string const&>()));
        if (trimmed.empty())
            continue;
        std::optional<std::string> display;
        if (with_display_name) {
            auto name = element.find("display_name");
            if (name != element.end() && name->is_string())
                display = name->get<std::string>();
        }
        out.push_back(ListedModel { std::move(trimmed), std::move(display) });
    }
    return out;
}

} // namespace

std::vector<ListedModel> anthropic_models_from_response(std::string_view reply_json) { return models_from_response(reply_json, true); }
std::vector<ListedModel> corvane_models_from_response(std::string_view reply_json) { return models_from_response(reply_json, false); }

// A one-message request limited to a single output token. The default nlohmann::json object sorts
// its keys, so the order written below has no effect on the text.
std::string anthropic_liveness_probe_body(std::string_view model)
{
    // Request bodies are compact with their keys in ascending order.
    nlohmann::json body = {
        { "model", std::string(model) },
        { "max_tokens", 1 },
        { "messages", nlohmann::json::array({ nlohmann::json { { "role", "user" }, { "content", "ping" } } }) },
    };
    return body.dump();
}

} // namespace palavo::llm
