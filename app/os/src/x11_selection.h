// X11 plumbing shared by the desktop: connections that never end the process,
// the atoms the desktop speaks, and bounded selection conversions.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <palavo/base/error.h>

namespace palavo::os::x11 {

// How long an owner may take to answer a conversion, and to send each piece
// of an incremental transfer; and the bound of the whole conversion.
inline constexpr std::chrono::milliseconds answer_timeout { 1000 };
inline constexpr std::chrono::milliseconds transfer_timeout { 4000 };

struct Atoms {
    Atom clipboard, primary, targets, utf8_string, string, text, text_plain_utf8, image_png, incr, timestamp, multiple,
        net_active_window, net_wm_pid, net_supported, net_client_list, property, stamp, clipboard_manager, save_targets;
    explicit Atoms(Display* display);
};

// A connection of its own to DISPLAY (close-on-exec). X errors are logged at
// debug level and a lost server never exits the process: `*lost` turns true
// instead (it must outlive the connection).
Display* open_display(bool* lost);

// Converts `selection` to `target` on a fresh window of `display` and reads
// the result: none when the owner refuses (or there is none); an error when
// it does not answer in time (kind timeout) or sends more than `max_bytes`
// (kind too_large, "clipboard content exceeds 16 MiB"), incremental
// transfers included. The connection is spent afterwards when it failed.
// `accepted` lists the property types that count as an answer (an owner that
// answers every target with its one type is refused for the others); none
// accepts any.
Result<std::optional<std::string>> convert_selection(Display* display, Atoms const& atoms, Atom selection, Atom target,
    std::size_t max_bytes, std::initializer_list<Atom> accepted = {});

// Tells the requestor of a conversion its outcome: the property written, or None.
void answer_request(Display* display, XSelectionRequestEvent const& request, Atom property);

// Text of a selection: UTF8_STRING, else STRING (Latin-1), as UTF-8.
Result<std::optional<std::string>> selection_text(Display* display, Atoms const& atoms, Atom selection, std::size_t max_bytes);

std::string latin1_to_utf8(std::string_view latin1);
std::string utf8_to_latin1(std::string_view utf8);

} // namespace palavo::os::x11
