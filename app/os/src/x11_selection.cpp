#include "x11_selection.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <mutex>

#include <palavo/base/log.h>
#include <palavo/base/utf8.h>
#include <palavo/os/desktop.h>

namespace palavo::os::x11 {

namespace {

constexpr std::string_view log_target = "palavo::desktop";
using Clock = std::chrono::steady_clock;

int log_x_error(Display*, XErrorEvent* error)
{
    log::debug(log_target, "X request failed code={} request={}", int(error->error_code), int(error->request_code));
    return 0;
}

int quiet_io_error(Display*) { return 0; }

void mark_lost(Display*, void* lost) { *static_cast<bool*>(lost) = true; }

// Removes the window (and with it any property a peer still writes) on every path.
struct ScratchWindow {
    Display* display;
    Window window;
    ~ScratchWindow() { XDestroyWindow(display, window); }
};

// Waits for an event that `wanted` accepts, until `until`; false at the
// deadline or when the connection broke.
template<typename Wanted>
bool wait_event(Display* display, XEvent& event, Wanted const& wanted, Clock::time_point until)
{
    for (;;) {
        while (XPending(display) > 0) {
            XNextEvent(display, &event);
            if (wanted(event))
                return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd ready { ConnectionNumber(display), POLLIN, 0 };
        if (::poll(&ready, 1, int(left) + 1) < 0 && errno != EINTR)
            return false;
        if (ready.revents & (POLLERR | POLLHUP | POLLNVAL))
            return false;
    }
}

struct Property {
    Atom type { None };
    int format { 0 };
    std::string bytes;
    unsigned long first_long { 0 };
    bool present { false };
};

// Reads and deletes the property, at most `room` bytes (more is too large).
Result<Property> take_property(Display* display, Window window, Atom property, std::size_t room)
{
    Property out;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    long const length = long(room / 4 + 2);
    if (XGetWindowProperty(display, window, property, 0, length, True, AnyPropertyType, &out.type, &out.format, &items, &after, &data)
        != Success)
        return err(ErrorKind::io, "selection property could not be read");
    out.present = out.type != None;
    if (data) {
        if (out.format == 8)
            out.bytes.assign(reinterpret_cast<char const*>(data), items);
        else if (out.format == 32 && items > 0)
            out.first_long = reinterpret_cast<unsigned long const*>(data)[0];
        XFree(data);
    }
    if (after > 0 || out.bytes.size() > room) {
        XDeleteProperty(display, window, property);
        return err(ErrorKind::too_large, "{}", clipboard_too_large);
    }
    return out;
}

} // namespace

Atoms::Atoms(Display* display)
{
    char const* names[] = { "CLIPBOARD", "PRIMARY", "TARGETS", "UTF8_STRING", "STRING", "TEXT", "text/plain;charset=utf-8", "image/png",
        "INCR", "TIMESTAMP", "MULTIPLE", "_NET_ACTIVE_WINDOW", "_NET_WM_PID", "_NET_SUPPORTED", "_NET_CLIENT_LIST",
        "PALAVO_SELECTION", "PALAVO_TIMESTAMP", "CLIPBOARD_MANAGER", "SAVE_TARGETS" };
    Atom atoms[std::size(names)] = {};
    XInternAtoms(display, const_cast<char**>(names), int(std::size(names)), False, atoms);
    Atom* fields[] = { &clipboard, &primary, &targets, &utf8_string, &string, &text, &text_plain_utf8, &image_png, &incr, &timestamp,
        &multiple, &net_active_window, &net_wm_pid, &net_supported, &net_client_list, &property, &stamp, &clipboard_manager, &save_targets };
    for (std::size_t i = 0; i < std::size(names); ++i)
        *fields[i] = atoms[i];
    primary = XA_PRIMARY;
    string = XA_STRING;
}

Display* open_display(bool* lost)
{
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        // Process-wide: an X error is logged and never ends the process (the
        // hotkey listener installs handlers of the same behaviour).
        XSetErrorHandler(log_x_error);
        XSetIOErrorHandler(quiet_io_error);
    });
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return nullptr;
    ::fcntl(ConnectionNumber(display), F_SETFD, FD_CLOEXEC);
    XSetIOErrorExitHandler(display, mark_lost, lost);
    return display;
}

Result<std::optional<std::string>> convert_selection(Display* display, Atoms const& atoms, Atom selection, Atom target,
    std::size_t max_bytes, std::initializer_list<Atom> accepted)
{
    auto wanted = [&](Atom type) { return accepted.size() == 0 || std::find(accepted.begin(), accepted.end(), type) != accepted.end(); };
    if (XGetSelectionOwner(display, selection) == None)
        return std::optional<std::string> {};
    ScratchWindow scratch { display, XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0) };
    XSelectInput(display, scratch.window, PropertyChangeMask);
    XConvertSelection(display, selection, target, atoms.property, scratch.window, CurrentTime);
    XFlush(display);
    auto const start = Clock::now();
    auto const end = start + transfer_timeout;
    XEvent event;
    bool answered = wait_event(
        display, event,
        [&](XEvent const& e) { return e.type == SelectionNotify && e.xselection.requestor == scratch.window && e.xselection.selection == selection; },
        start + answer_timeout);
    if (!answered)
        return err(ErrorKind::timeout, "the selection owner did not answer within {} ms", answer_timeout.count());
    if (event.xselection.property == None)
        return std::optional<std::string> {};
    auto first = TRY(take_property(display, scratch.window, atoms.property, max_bytes));
    if (!first.present)
        return std::optional<std::string> {};
    if (first.type != atoms.incr) {
        if (!wanted(first.type))
            return std::optional<std::string> {};
        return std::optional<std::string> { std::move(first.bytes) };
    }

    // Incremental: the owner announced a lower bound of the size; each piece
    // arrives as a new value of the property once we deleted the previous one.
    // A transfer we do not want (too large, of another type) is still read to
    // its empty end: an owner left half way refuses or stalls the next reader,
    // and xclip exits.
    std::optional<Error> refused;
    if (first.first_long > max_bytes)
        refused = Error(fmt::format("{}", clipboard_too_large), ErrorKind::too_large);
    bool unwanted = false;
    std::string data;
    for (;;) {
        auto const until = std::min(Clock::now() + answer_timeout, end);
        bool piece = wait_event(
            display, event,
            [&](XEvent const& e) {
                return e.type == PropertyNotify && e.xproperty.window == scratch.window && e.xproperty.atom == atoms.property
                    && e.xproperty.state == PropertyNewValue;
            },
            until);
        if (!piece) {
            if (refused)
                return std::unexpected(std::move(*refused));
            return err(ErrorKind::timeout, "the selection owner stalled an incremental transfer after {} bytes", data.size());
        }
        if (refused || unwanted) {
            // Read to be let go: a piece too large is deleted all the same.
            auto dropped = take_property(display, scratch.window, atoms.property, clipboard_max_bytes);
            if (!dropped && !dropped.error().is(ErrorKind::too_large))
                return std::unexpected(std::move(dropped.error()));
            if (dropped && dropped->bytes.empty())
                break;
            continue;
        }
        auto chunk = take_property(display, scratch.window, atoms.property, max_bytes - data.size());
        if (!chunk) {
            // take_property deleted the oversized piece: the owner goes on.
            if (!chunk.error().is(ErrorKind::too_large))
                return std::unexpected(std::move(chunk.error()));
            refused = std::move(chunk.error());
            data.clear();
            continue;
        }
        if (chunk->bytes.empty())
            break;
        // The pieces carry the real type.
        if (!wanted(chunk->type)) {
            unwanted = true;
            data.clear();
            continue;
        }
        data += chunk->bytes;
    }
    if (refused)
        return std::unexpected(std::move(*refused));
    if (unwanted)
        return std::optional<std::string> {};
    return std::optional<std::string> { std::move(data) };
}

void answer_request(Display* display, XSelectionRequestEvent const& request, Atom property)
{
    XSelectionEvent reply { .type = SelectionNotify, .serial = 0, .send_event = True, .display = request.display, .requestor = request.requestor,
        .selection = request.selection, .target = request.target, .property = property, .time = request.time };
    XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(display);
}

Result<std::optional<std::string>> selection_text(Display* display, Atoms const& atoms, Atom selection, std::size_t max_bytes)
{
    auto utf8 = TRY(convert_selection(display, atoms, selection, atoms.utf8_string, max_bytes,
        { atoms.utf8_string, atoms.text_plain_utf8, atoms.text, atoms.string }));
    if (utf8) {
        if (!is_valid_utf8(*utf8))
            *utf8 = utf8_lossy(*utf8);
        return utf8;
    }
    auto latin1 = TRY(convert_selection(display, atoms, selection, atoms.string, max_bytes, { atoms.string }));
    if (latin1)
        return std::optional<std::string> { latin1_to_utf8(*latin1) };
    return std::optional<std::string> {};
}

std::string latin1_to_utf8(std::string_view latin1)
{
    std::string out;
    out.reserve(latin1.size());
    for (unsigned char c : latin1)
        append_utf8(out, char32_t(c));
    return out;
}

std::string utf8_to_latin1(std::string_view utf8)
{
    std::string valid = utf8_lossy(utf8);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        auto c = static_cast<unsigned char>(valid[i]);
        if (c < 0x80) {
            out += char(c);
            ++i;
            continue;
        }
        std::size_t length = utf8_sequence_length(c);
        if (length == 2) {
            unsigned code = (unsigned(c & 0x1F) << 6) | (static_cast<unsigned char>(valid[i + 1]) & 0x3F);
            out += code <= 0xFF ? char(code) : '?';
        } else {
            out += '?';
        }
        i += length;
    }
    return out;
}

} // namespace palavo::os::x11
