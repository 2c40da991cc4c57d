// The desktop of an X11 session: the clipboard through a thread that owns it
// and bounded conversions on connections of their own, shortcut keys through
// XTest, the frontmost application from the window manager's
// _NET_ACTIVE_WINDOW or the input focus, the selection through PRIMARY, screen
// pictures through XGetImage of the root window.
#include <palavo/os/desktop.h>
#include <palavo/base/synthetic_keys.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/utf8.h>
#include <palavo/os/notifications.h>
#include <palavo/os/permissions.h>

#include <palavo/os/png_codec.h>
#include "process_name.h"
#include "x11_clipboard_owner.h"
#include "x11_selection.h"

namespace palavo::os {

namespace {

constexpr std::string_view log_target = "palavo::desktop";
constexpr int max_tree_depth = 64;
constexpr unsigned long max_client_list = 4096;
constexpr std::size_t max_name_bytes = 256;

// A connection for one clipboard read: a transfer that failed half way
// leaves nothing behind on a connection that is closed after it.
class ReadConnection {
public:
    ReadConnection()
        : m_display(x11::open_display(&m_lost))
    {
        if (m_display)
            m_atoms.emplace(m_display);
    }
    ~ReadConnection()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    ReadConnection(ReadConnection const&) = delete;
    ReadConnection& operator=(ReadConnection const&) = delete;
    Display* display() const { return m_display; }
    x11::Atoms const& atoms() const { return *m_atoms; }

private:
    bool m_lost { false };
    Display* m_display;
    std::optional<x11::Atoms> m_atoms;
};

// The first `most` values of a 32-bit property of `type`; none when it is
// missing or of another type.
std::vector<unsigned long> long_list(Display* display, Window window, Atom property, Atom type, long most = long(max_client_list))
{
    Atom actual = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> values;
    if (XGetWindowProperty(display, window, property, 0, most, False, type, &actual, &format, &items, &after, &data) != Success)
        return values;
    if (data && actual == type && format == 32)
        values.assign(reinterpret_cast<unsigned long const*>(data), reinterpret_cast<unsigned long const*>(data) + items);
    if (data)
        XFree(data);
    return values;
}

std::optional<unsigned long> first_long(Display* display, Window window, Atom property, Atom type)
{
    auto values = long_list(display, window, property, type, 1);
    if (values.empty())
        return std::nullopt;
    return values.front();
}

std::vector<Window> children_of(Display* display, Window window, Window* parent = nullptr)
{
    Window root = None;
    Window up = None;
    Window* kids = nullptr;
    unsigned count = 0;
    std::vector<Window> out;
    if (XQueryTree(display, window, &root, &up, &kids, &count)) {
        out.assign(kids, kids + count);
        if (parent)
            *parent = up;
    }
    if (kids)
        XFree(kids);
    return out;
}

bool has_class(Display* display, Window window)
{
    XClassHint hint {};
    if (!XGetClassHint(display, window, &hint))
        return false;
    XFree(hint.res_name);
    XFree(hint.res_class);
    return true;
}

// The application window of a top-level: itself, or the first child (a
// window manager's frame holds the client) that names its class.
Window client_of(Display* display, Window top)
{
    if (has_class(display, top))
        return top;
    for (Window child : children_of(display, top))
        if (has_class(display, child))
            return child;
    return top;
}

Window top_level_of(Display* display, Window window)
{
    Window const root = DefaultRootWindow(display);
    for (int depth = 0; depth < max_tree_depth && window != None && window != root; ++depth) {
        Window parent = None;
        children_of(display, window, &parent);
        if (parent == None || parent == root)
            return window;
        window = parent;
    }
    return None;
}

std::optional<pid_t> client_pid(Display* display, Window window)
{
    XResClientIdSpec spec { window, XRES_CLIENT_ID_PID_MASK };
    long count = 0;
    XResClientIdValue* ids = nullptr;
    if (XResQueryClientIds(display, 1, &spec, &count, &ids) != Success)
        return std::nullopt;
    std::optional<pid_t> pid;
    for (long i = 0; i < count; ++i)
        if (XResGetClientIdType(&ids[i]) == XRES_CLIENT_ID_PID && XResGetClientPid(&ids[i]) > 0)
            pid = XResGetClientPid(&ids[i]);
    XResClientIdsDestroy(count, ids);
    return pid;
}

// The window "frontmost" captures: the window manager's active window, else
// the topmost normal window of its stacking list.
Window capture_target(Display* display)
{
    Window const root = DefaultRootWindow(display);
    Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    if (auto window = first_long(display, root, active, XA_WINDOW); window && *window != None)
        return Window(*window);
    Atom stacking = XInternAtom(display, "_NET_CLIENT_LIST_STACKING", False);
    Atom type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
    Atom normal = XInternAtom(display, "_NET_WM_WINDOW_TYPE_NORMAL", False);
    auto windows = long_list(display, root, stacking, XA_WINDOW);
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        auto kind = first_long(display, Window(*it), type, XA_ATOM);
        if (kind && Atom(*kind) != normal)
            continue;
        XWindowAttributes attributes {};
        if (XGetWindowAttributes(display, Window(*it), &attributes) && attributes.map_state == IsViewable)
            return Window(*it);
    }
    return None;
}

// The pixels of a ZPixmap as RGBA (opaque): 32-bit little-endian BGRX read
// straight, any other layout through the visual's masks.
ScreenImage rgba_of(XImage* image, int width, int height)
{
    ScreenImage out;
    out.width = std::uint32_t(width);
    out.height = std::uint32_t(height);
    out.stride = std::size_t(width) * 4;
    out.pixels.resize(out.stride * std::size_t(height));
    bool const direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xff0000
        && image->green_mask == 0xff00 && image->blue_mask == 0xff;
    auto shift_of = [](unsigned long mask) {
        int shift = 0;
        while (mask && !(mask & 1)) {
            mask >>= 1;
            ++shift;
        }
        return shift;
    };
    auto scale = [](unsigned long value, unsigned long mask, int shift) -> std::uint8_t {
        unsigned long max = mask >> shift;
        return max == 0 ? 0 : std::uint8_t(((value & mask) >> shift) * 255 / max);
    };
    int const red_shift = shift_of(image->red_mask);
    int const green_shift = shift_of(image->green_mask);
    int const blue_shift = shift_of(image->blue_mask);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = &out.pixels[std::size_t(y) * out.stride];
        if (direct) {
            auto const* source = reinterpret_cast<std::uint8_t const*>(image->data) + std::size_t(y) * std::size_t(image->bytes_per_line);
            for (int x = 0; x < width; ++x) {
                row[x * 4] = source[x * 4 + 2];
                row[x * 4 + 1] = source[x * 4 + 1];
                row[x * 4 + 2] = source[x * 4];
                row[x * 4 + 3] = 255;
            }
            continue;
        }
        for (int x = 0; x < width; ++x) {
            unsigned long pixel = XGetPixel(image, x, y);
            row[x * 4] = scale(pixel, image->red_mask, red_shift);
            row[x * 4 + 1] = scale(pixel, image->green_mask, green_shift);
            row[x * 4 + 2] = scale(pixel, image->blue_mask, blue_shift);
            row[x * 4 + 3] = 255;
        }
    }
    return out;
}

using detail::process_name;

class X11Desktop final : public Desktop {
public:
    X11Desktop()
    {
        std::lock_guard lock(m_mutex);
        connect();
    }

    ~X11Desktop() override
    {
        m_owner.reset();
        if (m_display)
            XCloseDisplay(m_display);
    }

    Result<std::optional<std::string>> clipboard_text() override
    {
        ReadConnection read;
        if (!read.display())
            return err(ErrorKind::unavailable, "no X display");
        if (auto own = own_content(read))
            return own->text;
        return x11::selection_text(read.display(), read.atoms(), read.atoms().clipboard, clipboard_max_bytes);
    }

    Result<std::optional<RgbaImage>> clipboard_image() override
    {
        ReadConnection read;
        if (!read.display())
            return err(ErrorKind::unavailable, "no X display");
        if (auto own = own_content(read))
            return own->image;
        auto png = TRY(x11::convert_selection(read.display(), read.atoms(), read.atoms().clipboard, read.atoms().image_png,
            clipboard_max_bytes, { read.atoms().image_png }));
        if (!png)
            return std::optional<RgbaImage> {};
        auto image = decode_png(std::span(reinterpret_cast<std::uint8_t const*>(png->data()), png->size()));
        if (!image) {
            if (image.error().is(ErrorKind::too_large))
                return std::unexpected(std::move(image.error()));
            // A broken image from another application reads as no image.
            log::debug(log_target, "Clipboard image ignored: {}", image.error());
            return std::optional<RgbaImage> {};
        }
        return std::optional<RgbaImage> { std::move(*image) };
    }

    Result<void> write_clipboard(ClipboardContent const& content) override
    {
        std::shared_ptr<x11::ClipboardOwner> owner;
        {
            std::lock_guard lock(m_mutex);
            if (!m_owner || !m_owner->alive())
                m_owner = x11::ClipboardOwner::start();
            owner = m_owner;
        }
        if (!owner)
            return err(ErrorKind::unavailable, "no X display");
        return owner->publish(content);
    }

    bool hand_clipboard_to_manager() override
    {
        std::shared_ptr<x11::ClipboardOwner> owner;
        {
            std::lock_guard lock(m_mutex);
            owner = m_owner;
        }
        return owner && owner->alive() && owner->hand_to_manager();
    }

    std::optional<std::int64_t> clipboard_change_count() override
    {
        std::lock_guard lock(m_mutex);
        if (!m_owner || !m_owner->alive())
            return std::nullopt;
        return m_owner->change_count();
    }

    Result<void> post_shortcut_key(std::uint16_t key_code, bool down, bool shift) override
    {
        KeySym sym = NoSymbol;
        switch (key_code) {
        case key_code_v:
            sym = XK_v;
            break;
        case key_code_c:
            sym = XK_c;
            break;
        default:
            return err(ErrorKind::invalid_argument, "no X key for key code {}", key_code);
        }
        std::lock_guard lock(m_mutex);
        if (!connected())
            return err(ErrorKind::unavailable, "no X display");
        if (!m_xtest)
            return err(ErrorKind::permission_denied, "the X server offers no XTest extension");
        KeyCode key = XKeysymToKeycode(m_display, sym);
        KeyCode control = XKeysymToKeycode(m_display, XK_Control_L);
        KeyCode shift_key = XKeysymToKeycode(m_display, XK_Shift_L);
        if (!key || !control || (shift && !shift_key))
            return err("the keyboard map has no key for the shortcut");
        // XTest events carry no modifier flags: the modifiers go down before
        // the key and come up after it. Our own hotkey listener is told to
        // pass them over.
        auto send = [&](KeyCode code, bool press) {
            expect_synthetic_key(code, press);
            XTestFakeKeyEvent(m_display, code, press ? True : False, CurrentTime);
        };
        if (down) {
            send(control, true);
            if (shift)
                send(shift_key, true);
            send(key, true);
        } else {
            send(key, false);
            if (shift)
                send(shift_key, false);
            send(control, false);
        }
        XSync(m_display, False);
        if (m_lost)
            return err(ErrorKind::unavailable, "X server connection lost");
        return {};
    }

    PastePreflight synthetic_paste_preflight() override
    {
        bool post = false;
        {
            std::lock_guard lock(m_mutex);
            post = connected() && m_xtest;
        }
        return { post, check_permission(Permission::accessibility) == PermissionStatus::Granted };
    }

    std::optional<std::string> frontmost_app_name() override
    {
        std::lock_guard lock(m_mutex);
        auto client = connected_frontmost_client();
        if (!client)
            return std::nullopt;
        return app_name(*client);
    }

    std::optional<FrontWindow> frontmost_window() override
    {
        std::lock_guard lock(m_mutex);
        auto found = connected_frontmost_client();
        if (!found)
            return std::nullopt;
        Window const client = *found;
        FrontWindow front { std::uint64_t(client), std::nullopt };
        if (auto pid = first_long(m_display, client, m_atoms->net_wm_pid, XA_CARDINAL); pid && *pid > 0 && *pid < (1ul << 22))
            front.pid = std::int32_t(*pid);
        else if (m_xres)
            front.pid = client_pid(m_display, client);
        return front;
    }

    bool activate_app(std::string_view name) override
    {
        auto wanted = trim(name);
        std::lock_guard lock(m_mutex);
        if (wanted.empty() || !connected())
            return false;
        Window const root = DefaultRootWindow(m_display);
        std::vector<Window> clients;
        for (unsigned long window : long_list(m_display, root, m_atoms->net_client_list, XA_WINDOW))
            clients.push_back(Window(window));
        if (clients.empty()) {
            for (Window top : children_of(m_display, root)) {
                XWindowAttributes attributes {};
                if (XGetWindowAttributes(m_display, top, &attributes) && attributes.map_state == IsViewable)
                    clients.push_back(client_of(m_display, top));
            }
        }
        for (Window client : clients) {
            auto found = app_name(client);
            if (!found || !iequals_ascii(trim(*found), wanted))
                continue;
            if (window_manager_activates()) {
                XEvent message {};
                message.xclient.type = ClientMessage;
                message.xclient.window = client;
                message.xclient.message_type = m_atoms->net_active_window;
                message.xclient.format = 32;
                message.xclient.data.l[0] = 1; // from an application
                message.xclient.data.l[1] = CurrentTime;
                XSendEvent(m_display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &message);
            } else {
                Window top = top_level_of(m_display, client);
                XRaiseWindow(m_display, top == None ? client : top);
                XSetInputFocus(m_display, client, RevertToParent, CurrentTime);
            }
            XSync(m_display, False);
            return !m_lost;
        }
        return false;
    }

    std::optional<std::string> selected_text() override
    {
        std::optional<pid_t> front;
        {
            std::lock_guard lock(m_mutex);
            if (!connected() || !m_xres)
                return std::nullopt;
            Window client = frontmost_client();
            if (client == None)
                return std::nullopt;
            front = client_pid(m_display, client);
        }
        if (!front)
            return std::nullopt;
        ReadConnection read;
        if (!read.display())
            return std::nullopt;
        // Only the frontmost application's own selection counts: PRIMARY may
        // still hold what another program selected long ago.
        Window owner = XGetSelectionOwner(read.display(), read.atoms().primary);
        if (owner == None || client_pid(read.display(), owner) != front)
            return std::nullopt;
        auto text = x11::selection_text(read.display(), read.atoms(), read.atoms().primary, clipboard_max_bytes);
        if (!text) {
            log::debug(log_target, "Selection read failed: {}", text.error());
            return std::nullopt;
        }
        return std::move(*text);
    }

    // X selections carry no range.
    std::optional<std::uint64_t> selected_text_length() override { return std::nullopt; }

    PermissionStatus check_permission(Permission permission) override
    {
        switch (permission) {
        case Permission::microphone:
            return microphone_status_at("/dev/snd");
        case Permission::speech_recognition:
            return speech_recognition_status();
        case Permission::accessibility:
            return accessibility_bus_status(std::chrono::milliseconds(500));
        case Permission::input_monitoring: {
            std::lock_guard lock(m_mutex);
            return connected() && m_xi2 ? PermissionStatus::Granted : PermissionStatus::Denied;
        }
        case Permission::screen_recording:
            // X11 has no such permission: every client of the display may read it.
            return PermissionStatus::Granted;
        }
        return PermissionStatus::NotDetermined;
    }

    void notify(std::string_view title, std::string_view body) override { os::notify(title, body); }

    Result<ScreenImage> capture_screen(CaptureRegion region) override
    {
        // A connection of its own: a large image does not hold the desktop's lock.
        ReadConnection connection;
        Display* display = connection.display();
        if (!display)
            return err(ErrorKind::unavailable, "no X display");
        Window const root = DefaultRootWindow(display);
        XWindowAttributes root_attributes {};
        if (!XGetWindowAttributes(display, root, &root_attributes))
            return err(ErrorKind::unavailable, "root window attributes unavailable");
        int x = 0;
        int y = 0;
        int width = root_attributes.width;
        int height = root_attributes.height;
        if (region == CaptureRegion::frontmost) {
            Window window = capture_target(display);
            if (window == None)
                return err(ErrorKind::not_found, "no frontmost window");
            XWindowAttributes attributes {};
            Window child = None;
            if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable
                || !XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child))
                return err(ErrorKind::not_found, "no frontmost window");
            // What of the window lies on the screen.
            int right = std::min(x + attributes.width, root_attributes.width);
            int bottom = std::min(y + attributes.height, root_attributes.height);
            x = std::max(x, 0);
            y = std::max(y, 0);
            width = right - x;
            height = bottom - y;
        }
        if (width <= 0 || height <= 0)
            return err(ErrorKind::not_found, "nothing of the window is on the screen");
        if (std::uint64_t(width) * std::uint64_t(height) > clipboard_max_pixels)
            return err(ErrorKind::too_large, "screen of {}x{} pixels exceeds 64 Mpixel", width, height);
        XImage* image = XGetImage(display, root, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
        if (!image)
            return err(ErrorKind::io, "XGetImage failed");
        auto out = rgba_of(image, width, height);
        XDestroyImage(image);
        return out;
    }

private:
    // Under m_mutex.
    void connect()
    {
        m_lost = false;
        m_display = x11::open_display(&m_lost);
        if (!m_display)
            return;
        m_atoms.emplace(m_display);
        int event = 0;
        int error = 0;
        int major = 0;
        int minor = 0;
        m_xtest = XTestQueryExtension(m_display, &event, &error, &major, &minor);
        int opcode = 0;
        major = 2;
        minor = 2;
        m_xi2 = XQueryExtension(m_display, "XInputExtension", &opcode, &event, &error) && XIQueryVersion(m_display, &major, &minor) == Success
            && (major > 2 || (major == 2 && minor >= 2));
        m_xres = XResQueryExtension(m_display, &event, &error);
        m_owner = x11::ClipboardOwner::start();
    }

    // Under m_mutex: a connection, reopened after the server was lost.
    bool connected()
    {
        if (m_display && m_lost) {
            m_owner.reset();
            XCloseDisplay(m_display);
            m_display = nullptr;
        }
        if (!m_display)
            connect();
        return m_display != nullptr;
    }

    bool window_manager_activates()
    {
        for (unsigned long atom : long_list(m_display, DefaultRootWindow(m_display), m_atoms->net_supported, XA_ATOM))
            if (Atom(atom) == m_atoms->net_active_window)
                return true;
        return false;
    }

    // The frontmost client while connected; the caller holds m_mutex.
    std::optional<Window> connected_frontmost_client()
    {
        if (!connected())
            return std::nullopt;
        Window client = frontmost_client();
        if (client == None)
            return std::nullopt;
        return client;
    }

    Window frontmost_client()
    {
        Window const root = DefaultRootWindow(m_display);
        if (auto active = first_long(m_display, root, m_atoms->net_active_window, XA_WINDOW); active && *active != None)
            return Window(*active);
        Window focus = None;
        int revert = 0;
        XGetInputFocus(m_display, &focus, &revert);
        if (focus == None || focus == PointerRoot || focus == root)
            return None;
        Window top = top_level_of(m_display, focus);
        return top == None ? None : client_of(m_display, top);
    }

    std::optional<std::string> app_name(Window client)
    {
        XClassHint hint {};
        if (XGetClassHint(m_display, client, &hint)) {
            // Another client's text: bounded, and well-formed before it goes anywhere.
            std::string_view raw = hint.res_class ? std::string_view(hint.res_class) : std::string_view();
            std::string name = utf8_lossy(trim(raw.substr(0, std::min<std::size_t>(raw.size(), max_name_bytes))));
            XFree(hint.res_name);
            XFree(hint.res_class);
            if (!name.empty())
                return name;
        }
        if (auto pid = first_long(m_display, client, m_atoms->net_wm_pid, XA_CARDINAL); pid && *pid > 0 && *pid < (1ul << 22))
            return process_name(pid_t(*pid));
        return std::nullopt;
    }

    std::optional<ClipboardContent> own_content(ReadConnection const& read)
    {
        Window owner = XGetSelectionOwner(read.display(), read.atoms().clipboard);
        std::lock_guard lock(m_mutex);
        if (!m_owner || owner == None)
            return std::nullopt;
        return m_owner->content_if_owner(owner);
    }

    std::mutex m_mutex;
    Display* m_display { nullptr };
    bool m_lost { false };
    bool m_xtest { false };
    bool m_xi2 { false };
    bool m_xres { false };
    std::optional<x11::Atoms> m_atoms;
    std::shared_ptr<x11::ClipboardOwner> m_owner;
};

} // namespace

std::shared_ptr<Desktop> make_x11_desktop() { return std::make_shared<X11Desktop>(); }

} // namespace palavo::os
