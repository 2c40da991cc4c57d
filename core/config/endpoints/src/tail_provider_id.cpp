#include <palavo/stt_endpoints/tail_provider_id.h>

#include <palavo/base/text.h>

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

std::string_view as_str(TailProviderId id)
{
    switch (id) {
    case TailProviderId::InProcess:
        return "inprocess";
    case TailProviderId::Sidecar:
        return "sidecar";
    case TailProviderId::Remote:
        return "remote";
    case TailProviderId::Fake:
        return "fake";
    case TailProviderId::AppleDictation:
        return "apple_dictation";
    }
    return "inprocess";
}

std::string_view json_name(TailProviderId id)
{
    switch (id) {
    case TailProviderId::InProcess:
        return "in_process";
    case TailProviderId::Sidecar:
        return "sidecar";
    case TailProviderId::Remote:
        return "remote";
    case TailProviderId::Fake:
        return "fake";
    case TailProviderId::AppleDictation:
        return "apple_dictation";
    }
    return "in_process";
}

std::string_view debug_name(TailProviderId id)
{
    switch (id) {
    case TailProviderId::InProcess:
        return "InProcess";
    case TailProviderId::Sidecar:
        return "Sidecar";
    case TailProviderId::Remote:
        return "Remote";
    case TailProviderId::Fake:
        return "Fake";
    case TailProviderId::AppleDictation:
        return "AppleDictation";
    }
    return "InProcess";
}

} // namespace palavo::stt::tail_provider_id
