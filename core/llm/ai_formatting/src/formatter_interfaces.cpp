#include <palavo/ai_formatting/formatter_interfaces.h>

#include <fmt/format.h>

#include <shared_mutex>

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

struct FormatterSlot {
    std::shared_mutex mutex;
    std::shared_ptr<OnDeviceFormatter> formatter;
};

FormatterSlot& shared_formatter()
{
    static FormatterSlot slot;
    return slot;
}

} // namespace

void register_on_device_formatter(std::shared_ptr<OnDeviceFormatter> formatter)
{
    auto& slot = shared_formatter();
    std::unique_lock lock(slot.mutex);
    slot.formatter = std::move(formatter);
}

std::shared_ptr<OnDeviceFormatter> on_device_formatter()
{
    auto& slot = shared_formatter();
    std::shared_lock lock(slot.mutex);
    return slot.formatter;
}

} // namespace palavo::llm
