/*
 * Reads the JSON file that binds channel digits to agent sessions, and turns a digit into a target
 * or a typed refusal. `load_binding` checks the shape of the file; `resolve_digit` uses it to find
 * one digit's target, and `frozen_channel_recipients` uses it to list the sessions whose lease is
 * live at a given moment. Digit 0 addresses everyone, so it resolves without the file, while its
 * recipients are gathered from the digit keys. Lease and policy files are found by hashes of
 * provider and session, so the hashed bytes must not change shape. Nothing is cached: a later call
 * sees an edited file.
 */
#include <palavo/agent_channel/binding.h>

#include <cmath>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <palavo/apple_stt/leases.h>
#include <palavo/base/crypto.h>
#include <palavo/base/fs.h>
#include <palavo/base/json.h>
#include <palavo/base/text.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/presentation/agent_ack.h>

namespace palavo::agent_channel {

namespace {

// Merges the call operators of several lambdas so that `std::visit` picks one by type. A variant
// alternative without a matching lambda fails to compile, which keeps the refusal texts complete.
template<class... F>
struct Overload : F... {
    using F::operator()...;
};

// An absent field and a field of another type both give nullopt, so comparing the result with a
// wanted string is simply false for either.
std::optional<std::string> text_at(nlohmann::json const& object, std::string_view key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

ChannelOpenRefusal malformed(fs::path const& path, std::string detail)
{
    return { ChannelOpenRefusal::BindingMalformed { path, std::move(detail) } };
}

// Resolves symlinks and dots. `fs::canonical` fails for a path that does not exist, and then the
// text stays as it was given.
std::string canonical_text(fs::path const& bus)
{
    std::error_code ec;
    auto canonical = fs::canonical(bus, ec);
    return ec ? bus.string() : canonical.string();
}

// The policy file of a broadcast recipient: "off" leaves it out of digit 0.
bool broadcast_off(fs::path const& home, Recipient const& recipient)
{
    auto const id = policy_id_of(recipient.provider, recipient.provider_session_id, fs::path(recipient.bus));
    auto text = read_file_bounded(home / "runtime" / "broadcast-policy" / (id + ".json"), policy_read_limit, FollowLinks::no);
    // A policy file that is missing, oversized or unparsable does not mute: the recipient stays in
    // the broadcast.
    if (!text)
        return false;
    auto value = json::parse_strict_sorted(*text, { .max_bytes = std::size_t(policy_read_limit) });
    if (!value || !value->is_object())
        return false;
    // The file name already encodes provider, session and bus, yet the contents must repeat the
    // whole identity. A file that names another lease or bus has no effect, and a missing field
    // counts as a mismatch.
    return text_at(*value, "schema") == broadcast_policy_schema && text_at(*value, "provider") == recipient.provider
        && text_at(*value, "provider_session_id") == recipient.provider_session_id && text_at(*value, "lease_id") == recipient.lease_id
        && text_at(*value, "bus") == recipient.bus && text_at(*value, "policy") == "off";
}

} // namespace

std::string ChannelOpenRefusal::text() const
{
    return std::visit(Overload {
                          [](InvalidDigit const&) { return std::string("agent channel digit must be 0-9"); },
                          [](BindingMissing const& r) {
                              return fmt::format("agent channel refused: audience binding file is missing at {}", r.path.string());
                          },
                          [](BindingMalformed const& r) {
                              return fmt::format("agent channel refused: audience binding file at {} is malformed: {}", r.path.string(), r.detail);
                          },
                          [](DigitUnbound const& r) {
                              return fmt::format("agent channel refused: digit {} has no agent session in the audience binding", unsigned(r.digit));
                          },
                      },
        value);
}

// Both the text and the kind are read from `refused` before the return line moves it away. A
// missing file becomes not_found; the other refusals become invalid_argument.
ChannelError refusal(ChannelOpenRefusal refused)
{
    Error error(refused.text(), std::holds_alternative<ChannelOpenRefusal::BindingMissing>(refused.value) ? ErrorKind::not_found
                                                                                                          : ErrorKind::invalid_argument);
    return { std::move(error), std::move(refused) };
}

// Wraps an error that is no binding refusal. The empty second member is what later keeps the
// refusal sound and badge silent.
ChannelError channel_error(Error error) { return { std::move(error), std::nullopt }; }

fs::path binding_path() { return binding_path(config::bridge_home()); }
fs::path binding_path(fs::path const& bridge_home) { return bridge_home / std::string(binding_file_name); }

// The first problem found refuses the whole file, so one bad entry under digit 7 also blocks digit
// 3. Keys are not checked here: an entry named "12" or "x" loads, and the callers pass over it.
std::expected<BindingFile, ChannelOpenRefusal> load_binding(fs::path const& path)
{
    auto text = read_file_bounded(path, binding_read_limit, FollowLinks::no);
    if (!text) {
        // Kept apart from the malformed cases because callers treat a missing file differently, in
        // the error kind and in the feedback to the user.
        if (text.error().is_not_found())
            return std::unexpected(ChannelOpenRefusal { ChannelOpenRefusal::BindingMissing { path } });
        if (text.error().is(ErrorKind::too_large))
            return std::unexpected(malformed(path, fmt::format("binding file exceeds {} bytes", binding_read_limit)));
        return std::unexpected(malformed(path, text.error().to_string()));
    }
    auto value = json::parse_strict_sorted(*text, { .max_bytes = std::size_t(binding_read_limit), .max_depth = 16 });
    if (!value)
        return std::unexpected(malformed(path, value.error().to_string()));
    if (!value->is_object())
        return std::unexpected(malformed(path, "binding must be a JSON object"));
    auto schema = value->find("schema");
    if (schema == value->end() || !schema->is_string())
        return std::unexpected(malformed(path, "missing field `schema`"));
    BindingFile file;
    file.schema = schema->get<std::string>();
    if (file.schema != binding_schema)
        return std::unexpected(malformed(path, fmt::format("schema must be {}, found {}", binding_schema, file.schema)));
    auto bindings = value->find("bindings");
    if (bindings == value->end() || !bindings->is_object())
        return std::unexpected(malformed(path, "missing field `bindings`"));
    for (auto const& [key, entry] : bindings->items()) {
        if (!entry.is_object())
            return std::unexpected(malformed(path, fmt::format("binding `{}` must be an object", key)));
        BindingEntry parsed;
        // Pairs each required field with the member it fills. The values are stored untrimmed, and
        // blank ones are accepted here; `resolve_digit` is where they are trimmed and refused.
        for (auto [field, target] : { std::pair { "audience", &parsed.audience }, std::pair { "provider", &parsed.provider },
                 std::pair { "provider_session_id", &parsed.provider_session_id } }) {
            auto text_value = text_at(entry, field);
            if (!text_value)
                return std::unexpected(malformed(path, fmt::format("binding `{}` is missing field `{}`", key, field)));
            *target = std::move(*text_value);
        }
        // An absent or blank `bus` leaves the member empty, which means the default bus. A `bus`
        // of another type is an error rather than a silent fallback.
        if (auto bus = entry.find("bus"); bus != entry.end()) {
            if (!bus->is_string())
                return std::unexpected(malformed(path, fmt::format("binding `{}` field `bus` must be a string", key)));
            if (auto trimmed = trim(bus->get_ref<std::string const&>()); !trimmed.empty())
                parsed.bus = fs::path(std::string(trimmed));
        }
        file.bindings.emplace(key, std::move(parsed));
    }
    return file;
}

std::expected<ChannelTarget, ChannelOpenRefusal> resolve_digit(std::uint32_t digit, fs::path const& path)
{
    if (digit == 0)
        return ChannelTarget { "*", std::nullopt, std::nullopt, std::nullopt };
    // Must come before the narrowing to eight bits further down: 259 would otherwise turn into
    // digit 3.
    if (digit > 9)
        return std::unexpected(ChannelOpenRefusal { ChannelOpenRefusal::InvalidDigit {} });
    auto file = load_binding(path);
    if (!file)
        return std::unexpected(std::move(file.error()));
    auto entry = file->bindings.find(std::to_string(digit));
    if (entry == file->bindings.end())
        return std::unexpected(ChannelOpenRefusal { ChannelOpenRefusal::DigitUnbound { std::uint8_t(digit) } });
    auto audience = trim(entry->second.audience);
    auto provider = trim(entry->second.provider);
    auto session = trim(entry->second.provider_session_id);
    // A field of nothing but spaces counts as missing, and is reported as a malformed file rather
    // than an unbound digit.
    if (audience.empty() || provider.empty() || session.empty())
        return std::unexpected(malformed(path, fmt::format("digit {} must name audience, provider, and provider_session_id", digit)));
    return ChannelTarget { std::string(audience), std::string(provider), std::string(session), entry->second.bus };
}

// Trims both parts and lower-cases the provider, so " Foo" and "foo" share one lease. The NUL
// between the parts keeps "ab" + "c" apart from "a" + "bc". The first 32 of the 64 hex digits are
// kept.
std::string lease_id_of(std::string_view provider, std::string_view provider_session_id)
{
    std::string bytes = ascii_lower(trim(provider));
    bytes.push_back('\0');
    bytes.append(trim(provider_session_id));
    return sha256_hex(bytes).substr(0, 32);
}

// Unlike `lease_id_of`, this hashes its input exactly as given. Callers must pass values that are
// already trimmed, lower-cased and canonical, as `broadcast_off` does with a finished recipient.
std::string policy_id_of(std::string_view provider, std::string_view provider_session_id, fs::path const& bus)
{
    std::string bytes(provider);
    bytes.push_back('\0');
    bytes.append(provider_session_id);
    bytes.push_back('\0');
    // Linux paths are bytes; the recipient's text is what the policy writer hashed.
    bytes.append(bus.string());
    return sha256_hex(bytes).substr(0, 24);
}

std::string recipients_json(std::vector<Recipient> const& recipients)
{
    nlohmann::json list = nlohmann::json::array();
    for (auto const& r : recipients)
        list.push_back({ { "channel", r.channel }, { "name", r.audience }, { "audience", r.audience }, { "provider", r.provider },
            { "provider_session_id", r.provider_session_id }, { "lease_id", r.lease_id }, { "bus", r.bus } });
    // With the replace handler, invalid UTF-8 in a name becomes U+FFFD; the default handler would
    // throw.
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Entries that fail a check are skipped without an error, and an unreadable binding gives an empty
// list. The result is a snapshot: a lease that expires later does not change it.
std::vector<Recipient> frozen_channel_recipients(std::uint8_t digit, fs::path const& binding, fs::path const& default_bus, SystemTime now)
{
    std::vector<Recipient> recipients;
    auto file = load_binding(binding);
    if (!file)
        return recipients;
    auto const home = binding.parent_path();
    double const now_unix = std::chrono::duration<double>(now.time_since_epoch()).count();
    std::set<std::string> taken;
    for (auto const& [key, entry] : file->bindings) {
        // Keeps keys of exactly one digit, so "10" or "a" never becomes a recipient.
        if (key.size() != 1 || key[0] < '0' || key[0] > '9')
            continue;
        if (digit != 0 && key != std::to_string(digit))
            continue;
        auto const provider = ascii_lower(trim(entry.provider));
        auto const session = std::string(trim(entry.provider_session_id));
        if (provider.empty() || session.empty())
            continue;
        auto const lease_id = lease_id_of(provider, session);
        // A bus only an outside file names must pass the bus rule before anything is written to it.
        if (entry.bus && !presentation::agent_ack::allowed_transcript_bus(entry.bus->string(), home, default_bus))
            continue;
        // The lease's bus is compared as text below, so the path must be in its resolved form
        // first.
        auto const bus = canonical_text(entry.bus ? *entry.bus : default_bus);
        auto lease = apple_stt::read_lease(home / "leases" / (lease_id + ".json"), apple_stt::channel_lease_size_limit);
        if (!lease)
            continue;
        // A heartbeat from the future gives a negative age: now 1000 and heartbeat 1003 make -3,
        // which is not live. The finite check also rejects NaN.
        double const age = now_unix - lease->heartbeat_unix;
        bool const live = lease->active && std::isfinite(age) && age >= 0.0 && age <= lease_max_age && lease->provider == provider
            && lease->provider_session_id == session && lease->lease_id == lease_id && lease->bus == bus;
        // Two digits may name the same session; the first live one is kept. Because `||` stops
        // early, an entry that is not live does not reserve the lease id and cannot shut out a
        // later live one.
        if (!live || !taken.insert(lease_id).second)
            continue;
        Recipient recipient { key, std::string(trim(entry.audience)), provider, session, lease_id, bus };
        // The mute policy applies to the broadcast alone: calling the session by its own digit
        // still reaches it.
        if (digit == 0 && broadcast_off(home, recipient))
            continue;
        recipients.push_back(std::move(recipient));
    }
    return recipients;
}

} // namespace palavo::agent_channel
