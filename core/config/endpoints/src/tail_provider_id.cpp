#include <palavo/stt_endpoints/tail_provider_id.h>

#include <palavo/base/text.h>

#include <array>

namespace palavo::stt::tail_provider_id {

namespace {

// The quoted form messages use for a value: escapes for quotes, backslashes and controls.
// (Named apart from std::quoted, which argument-dependent lookup would prefer for a std::string.)
std::string quoted_value(std::string_view text)
{
    std::string out = "\"";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\')
            out += '\\', out += ch;
        else if (c < 0x20 || c == 0x7f)
            out += fmt::format("\\u{{{:x}}}", c);
        else
            out += ch;
    }
    return out + "\"";
}

} // namespace

Result<TailProviderId> parse(std::string_view value)
{
    auto word = ascii_lower(trim(value));
    if (word.empty() || word == "inprocess" || word == "in_process")
        return TailProviderId::InProcess;
    if (word == "sidecar")
        return TailProviderId::Sidecar;
    if (word == "remote")
        return TailProviderId::Remote;
    return err(ErrorKind::invalid_argument, "invalid {} value {}; expected inprocess, sidecar, or remote", "STT_TAIL_PROVIDER",
        quoted_value(word));
}

namespace {

struct Names {
    std::string_view text, json, debug;
};
// In the order of TailProviderId.
constexpr std::array<Names, 5> names { {
    { "inprocess", "in_process", "InProcess" },
    { "sidecar", "sidecar", "Sidecar" },
    { "remote", "remote", "Remote" },
    { "fake", "fake", "Fake" },
    { "apple_dictation", "apple_dictation", "AppleDictation" },
} };

// A byte outside the enumeration is named as the first value.
Names const& names_of(TailProviderId id) { return std::size_t(id) < names.size() ? names[std::size_t(id)] : names[0]; }

} // namespace

std::string_view as_str(TailProviderId id) { return names_of(id).text; }

std::string_view json_name(TailProviderId id) { return names_of(id).json; }

std::string_view debug_name(TailProviderId id) { return names_of(id).debug; }

} // namespace palavo::stt::tail_provider_id
