#include <palavo/ai_formatting/formatter_interfaces.h>

#include <fmt/format.h>

#include <palavo/base/guarded.h>

namespace palavo::llm {

std::string OnDeviceFormatError::display() const
{
    switch (kind) {
    case Kind::Unavailable:
        return fmt::format("on-device model unavailable: {}", message);
    case Kind::UnsupportedLanguage:
        return fmt::format("language or locale unsupported: {}", message);
    case Kind::Refused:
        return fmt::format("guardrail or refusal: {}", message);
    case Kind::ContextExceeded:
        return fmt::format("context window exceeded: {}", message);
    case Kind::Failed:
        break;
    }
    return message;
}

namespace {

Guarded<std::shared_ptr<OnDeviceFormatter>>& shared_formatter()
{
    static Guarded<std::shared_ptr<OnDeviceFormatter>> slot;
    return slot;
}

} // namespace

void register_on_device_formatter(std::shared_ptr<OnDeviceFormatter> formatter) { shared_formatter().set(std::move(formatter)); }

std::shared_ptr<OnDeviceFormatter> on_device_formatter() { return shared_formatter().get(); }

} // namespace palavo::llm
