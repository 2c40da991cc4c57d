/*
 * Checks the text form of event key namespaces, references and secrets, and picks the prefix that
 * secrets carry. A reference passes only if its namespace does, and both rest on the same
 * lowercase hex test.
 */
#include <palavo/config/environment/event_keys.h>

#include <palavo/base/crypto.h>

#include <algorithm>
#include <cstdlib>

namespace palavo::config {

bool lower_hex(std::string_view text, std::size_t length)
{
    return text.size() == length && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool valid_namespace(std::string_view text)
{
    // The 65 extra characters are 64 hex digits and the closing underscore.
    auto const prefix = event_key_namespace_prefix;
    return text.size() == prefix.size() + 65 && text.starts_with(prefix) && text.back() == '_'
        && lower_hex(text.substr(prefix.size(), 64), 64);
}

bool valid_reference(std::string_view reference, std::string_view name_space)
{
    return valid_namespace(name_space) && reference.size() == name_space.size() + 32 && reference.starts_with(name_space)
        && lower_hex(reference.substr(name_space.size()), 32);
}

bool valid_secret(std::string_view secret, std::string_view prefix)
{
    if (secret.size() > event_secret_limit || prefix.empty() || !secret.starts_with(prefix))
        return false;
    auto const body = secret.substr(prefix.size());
    // Canonical: whole quads of the standard alphabet, padding only at the end.
    if (body.empty() || body.size() % 4 != 0)
        return false;
    auto decoded = base64_decode(body);
    if (!decoded || decoded->size() < 24 || decoded->size() > 64)
        return false;
    // Encoding back catches stray bits in the last quad: "QQ==" and "QR==" can decode to the same
    // byte, but only "QQ==" is what encoding gives.
    return base64_encode(*decoded) == body;
}

std::string event_secret_prefix()
{
    char const* value = std::getenv("PALAVO_MCP_EVENT_SECRET_PREFIX");
    if (!value)
        return std::string(default_event_secret_prefix);
    std::string_view const text(value);
    bool const printable = std::ranges::all_of(text, [](char c) { return c > ' ' && c < 0x7f; });
    // A value of another length, or with a space, control or non-ASCII byte, gives way to the
    // default without an error.
    return text.size() == 6 && printable ? std::string(text) : std::string(default_event_secret_prefix);
}

} // namespace palavo::config
