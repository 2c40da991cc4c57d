/*
 * Offers the clipboard, the text selection, the frontmost app's name and typing as agent tools.
 * Each register function pairs a tool definition with a small lambda, which blocking_handler wraps
 * so that the desktop work leaves the conversation's thread. The lambdas call the plain functions
 * in the middle of the file, which take the desktop or reader callbacks as parameters and so hold
 * no state of their own. Failures inside a tool travel back as content items rather than as a
 * failed coroutine result.
 */
#include <palavo/agent/tools/desktop_tools.h>

#include <nlohmann/json.hpp>

#include <palavo/agent/tool_registry.h>
#include <palavo/base/log.h>
#include <palavo/base/unicode.h>
#include <palavo/llm_client/http_client.h>
#include <palavo/os/clipboard.h>
#include <palavo/os/png_codec.h>
#include <palavo/os/selection.h>

#include "tool_common.h"

namespace palavo::agent::tools {

namespace {

constexpr std::string_view log_target = "palavo::agent::tools::desktop";

using Items = std::vector<ToolResultContent>;
using Handler = std::function<Items(os::Desktop&, nlohmann::json const&)>;

// Turns a failure into an ordinary result item, so the model gets to read the message as the
// tool's answer.
Items error_item(Error const& error) { return { tool_result::ErrorText { error.message() } }; }

// The desktop calls block (clipboard conversions, copy fallbacks, sleeps):
// they run on the blocking pool, never on the conversation's thread.
ToolHandler blocking_handler(std::shared_ptr<os::Desktop> fixed, Handler handler)
{
    // Captures live in the closure and not in the coroutine frame, so the desktop and the handler
    // are copied into locals before the first suspension. The work item then owns all it needs
    // while it runs on another thread.
    return [fixed = std::move(fixed), handler = std::move(handler)](nlohmann::json input) -> boost::asio::awaitable<Result<Items>> {
        // Without a fixed desktop the shared one is looked up at each call, not at registration.
        auto desktop = fixed ? fixed : os::shared_desktop();
        auto run = handler;
        // A named lambda: GCC 12 destroys a temporary built inside the co_await expression twice.
        auto work = [desktop, run, input = std::move(input)] { return run(*desktop, input); };
        auto items = co_await llm::client::on_blocking_pool(std::move(work));
        // The handler returns plain items, with any error already among them, so this path always
        // yields a successful Result.
        co_return items;
    };
}

Items text_items(Result<std::string> result) { return detail::items_of(std::move(result)); }

} // namespace

// Text wins over an image: the image reader runs only when the text read fails. A successful read
// of an empty string still counts as text and is returned as such.
Result<ToolResultContent> read_clipboard_with(ClipboardTextReader const& read_text, ClipboardImageReader const& read_image)
{
    auto text = read_text();
    if (text)
        return tool_result::Text { std::move(*text) };
    log::debug(log_target, "text clipboard read failed, trying image fallback: {}", text.error().to_string());
    auto image = TRY(read_image());
    // An empty optional means that there is no usable image, while a failed image read or encoding
    // has already left through TRY with its own error.
    if (!image)
        return err(ErrorKind::not_found, "Clipboard is empty or contains unsupported data");
    return tool_result::Image { std::move(*image), "image/png" };
}

Result<std::optional<std::vector<std::uint8_t>>> read_clipboard_image_png(os::Desktop& desktop)
{
    auto image = desktop.clipboard_image();
    // A failed image read and a clipboard without an image give the same empty result, which
    // read_clipboard_with reports as not_found.
    if (!image || !*image)
        return std::optional<std::vector<std::uint8_t>> {};
    auto const& rgba = **image;
    // The buffer must hold four bytes for each pixel, so a 2 x 3 image needs exactly 24. The
    // product is taken in 64 bits because 65536 x 65536 x 4 is 17179869184, which does not fit in
    // 32. The encoder is reached only with matching sizes.
    if (rgba.width == 0 || rgba.height == 0 || rgba.rgba.size() != std::uint64_t(rgba.width) * rgba.height * 4)
        return err(ErrorKind::invalid_argument, "Invalid clipboard image buffer");
    auto png = os::encode_png(rgba);
    if (!png)
        return err(std::move(png).error().context("Failed to encode clipboard image as PNG"));
    return std::optional<std::vector<std::uint8_t>> { std::move(*png) };
}

Result<std::string> write_clipboard_with(nlohmann::json const& input, ClipboardTextWriter const& write)
{
    // A missing text field ends the call here, before the clipboard is touched.
    auto text = TRY(detail::required_string(input, "text"));
    if (auto written = write(text); !written)
        return err(std::move(written).error().context("Failed to write clipboard text"));
    return std::string("ok");
}

std::string selected_text_or_notice(os::Desktop& desktop)
{
    auto context = os::capture_assistive_context(desktop);
    // Trimming serves the test only: a selection of blanks counts as none, but "  foo " is
    // returned with its blanks. The notice below is normal text, not an error, so having nothing
    // selected does not look like a failed call.
    if (context.selected_text && !trim_unicode(*context.selected_text).empty())
        return std::move(*context.selected_text);
    return "No text selected";
}

std::string frontmost_app_or_unknown(os::Desktop& desktop)
{
    // Asks for the app alone, so this tool does not go through the selection capture that
    // selected_text_or_notice uses.
    auto context = os::capture_frontmost_app_only(desktop);
    if (context.app_name && !trim_unicode(*context.app_name).empty())
        return std::move(*context.app_name);
    return "Unknown";
}

Result<std::string> type_text_from_input(os::Desktop& desktop, nlohmann::json const& input)
{
    auto text = TRY(detail::required_string(input, "text"));
    if (auto pasted = os::paste_and_restore(desktop, text); !pasted)
        return err(std::move(pasted).error().context("Failed to type text via clipboard"));
    return std::string("ok");
}

Result<void> register_clipboard_tools(ToolRegistry& registry, DesktopToolOptions options)
{
    // TRY ends the function at the first failed registration, so write_clipboard is not registered
    // when read_clipboard was refused.
    TRY(registry.register_native(
        detail::definition("read_clipboard",
            "Read the current clipboard content. Returns text content, or image data if clipboard contains an image.",
            nlohmann::json::object(), {}),
        blocking_handler(options.desktop,
            [](os::Desktop& desktop, nlohmann::json const&) -> Items {
                // Both readers capture the desktop by reference, which holds because
                // read_clipboard_with calls them before it returns and keeps neither.
                auto item = read_clipboard_with([&] { return os::get_clipboard(desktop); },
                    [&] { return read_clipboard_image_png(desktop); });
                if (!item)
                    return error_item(item.error());
                return { std::move(*item) };
            }),
        ToolRisk::ReadOnly));
    return registry.register_native(
        detail::definition("write_clipboard", "Write text to the system clipboard.",
            { { "text", detail::property("string", "Text to write to clipboard") } }, { "text" }),
        blocking_handler(options.desktop,
            [](os::Desktop& desktop, nlohmann::json const& input) {
                return text_items(write_clipboard_with(input, [&](std::string_view text) { return os::set_clipboard(desktop, text); }));
            }),
        ToolRisk::Mutating);
}

Result<void> register_selection_tools(ToolRegistry& registry, DesktopToolOptions options)
{
    TRY(registry.register_native(
        detail::definition("get_selected_text",
            "Get the currently selected text in the frontmost application. Uses macOS Accessibility API with Cmd+C "
            "fallback for web browsers.",
            nlohmann::json::object(), {}),
        blocking_handler(options.desktop,
            [](os::Desktop& desktop, nlohmann::json const&) { return text_items(selected_text_or_notice(desktop)); }),
        ToolRisk::ReadOnly));
    return registry.register_native(
        detail::definition("get_frontmost_app", "Get the name of the currently active (frontmost) application.",
            nlohmann::json::object(), {}),
        blocking_handler(options.desktop,
            [](os::Desktop& desktop, nlohmann::json const&) { return text_items(frontmost_app_or_unknown(desktop)); }),
        ToolRisk::ReadOnly);
}

Result<void> register_typing_tools(ToolRegistry& registry, DesktopToolOptions options)
{
    return registry.register_native(
        detail::definition("type_text",
            "Type text into the currently focused application by simulating keyboard input. The text is pasted via "
            "clipboard (Cmd+V) for reliability.",
            { { "text", detail::property("string", "Text to type") } }, { "text" }),
        blocking_handler(options.desktop,
            [](os::Desktop& desktop, nlohmann::json const& input) { return text_items(type_text_from_input(desktop, input)); }),
        ToolRisk::Mutating);
}

} // namespace palavo::agent::tools
