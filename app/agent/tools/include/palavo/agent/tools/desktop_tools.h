// The agent's small desktop tools over the `Desktop` seam: read_clipboard and
// write_clipboard, get_selected_text and get_frontmost_app, and type_text
// (a paste through the clipboard, which is put back afterwards). Errors reach
// the model as their outer message only ("Failed to write clipboard text"),
// never the desktop's own cause.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <palavo/agent/tool_types.h>
#include <palavo/base/error.h>
#include <palavo/os/desktop.h>

namespace palavo::agent {
class ToolRegistry;
}

namespace palavo::agent::tools {

using ClipboardTextReader = std::function<Result<std::string>()>;
// The clipboard image as PNG; none when it holds no readable image.
using ClipboardImageReader = std::function<Result<std::optional<std::vector<std::uint8_t>>>()>;
using ClipboardTextWriter = std::function<Result<void>(std::string_view)>;

// The text exactly as read, else the clipboard image as an "image/png" item,
// else "Clipboard is empty or contains unsupported data".
Result<ToolResultContent> read_clipboard_with(ClipboardTextReader const& read_text, ClipboardImageReader const& read_image);
// The clipboard's image re-encoded as an 8-bit RGBA PNG.
Result<std::optional<std::vector<std::uint8_t>>> read_clipboard_image_png(os::Desktop& desktop);
// "ok" after writing the "text" field (a text, possibly empty).
Result<std::string> write_clipboard_with(nlohmann::json const& input, ClipboardTextWriter const& write);
// The selection as it is, or "No text selected" when there is none or it is blank.
std::string selected_text_or_notice(os::Desktop& desktop);
// The frontmost application's name, or "Unknown".
std::string frontmost_app_or_unknown(os::Desktop& desktop);
// "ok" after pasting the "text" field into the focused application.
Result<std::string> type_text_from_input(os::Desktop& desktop, nlohmann::json const& input);

// The process-wide desktop when empty.
struct DesktopToolOptions {
    std::shared_ptr<os::Desktop> desktop;
};

// read_clipboard, write_clipboard.
Result<void> register_clipboard_tools(ToolRegistry& registry, DesktopToolOptions options = {});
// get_selected_text, get_frontmost_app.
Result<void> register_selection_tools(ToolRegistry& registry, DesktopToolOptions options = {});
// type_text.
Result<void> register_typing_tools(ToolRegistry& registry, DesktopToolOptions options = {});

} // namespace palavo::agent::tools
