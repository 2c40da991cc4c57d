// The X session as the listener's input: XInput2 raw key and button events on
// the root window see every key of the session; swallowing is arranged in
// advance with passive grabs (a grabbed key reaches us as core events of the
// grab instead of reaching the focused window).
#include <palavo/hotkeys/listener.h>
#include <palavo/base/synthetic_keys.h>

#include <fcntl.h>

#include <bitset>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <palavo/base/env.h>
#include <palavo/base/log.h>

namespace palavo::hotkeys {

namespace {

constexpr std::string_view log_target = "palavo::hotkeys";
constexpr std::string_view tap_failure = "Failed to create CGEventTap - check Accessibility permission";
// Events handled per dispatch, so that timer polls keep their turn under a flood.
constexpr int events_per_dispatch = 512;

// What a key means for the modifier state. Anything but Plain is reported as a modifier change;
// Lock keys are too, though they set no modifier flag.
enum class Role : std::uint8_t { Plain, Ctrl, Option, Shift, Cmd, Fn, Lock };

// Xlib reports protocol errors (a grab another client holds) through one
// process-wide handler; none of ours is fatal.
int ignore_x_error(Display*, XErrorEvent* error)
{
    log::debug(log_target, "X request failed code={} request={}", int(error->error_code), int(error->request_code));
    return 0;
}
// Replaces Xlib's default handler, which prints a message and ends the process. The loss itself is
// noted by connection_lost.
int quiet_io_error(Display*) { return 0; }

// Translates an X key symbol to the Mac key code the detector works with, or -1 if there is none.
// Letters must be lowercase symbols, as the unshifted level gives them.
std::int64_t mac_code_of(KeySym sym)
{
    // Both tables are indexed by the digit and are not evenly spaced: 5 is 23 but 6 is 22 in the
    // row, and the keypad skips 90 between 7 and 8. The code cannot be computed from the digit.
    static constexpr std::int64_t row[10] = { 29, 18, 19, 20, 21, 23, 22, 26, 28, 25 };
    static constexpr std::int64_t keypad[10] = { 82, 83, 84, 85, 86, 87, 88, 89, 91, 92 };
    switch (sym) {
    case XK_Alt_L:
    case XK_Meta_L:
        return 58;
    case XK_Alt_R:
    case XK_Meta_R:
        return 61;
    case XK_Control_L:
        return 59;
    case XK_Control_R:
        return 62;
    case XK_Shift_L:
        return 56;
    case XK_Shift_R:
        return 60;
    case XK_Super_L:
        return 55;
    case XK_Super_R:
        return 54;
    case XK_Caps_Lock:
        return 57;
    case XK_space:
        return 49;
    case XK_Escape:
        return 53;
    default:
        break;
    }
    if (sym >= XK_0 && sym <= XK_9)
        return row[sym - XK_0];
    if (sym >= XK_KP_0 && sym <= XK_KP_9)
        return keypad[sym - XK_KP_0];
    if (sym >= XK_a && sym <= XK_z) {
        char letter = static_cast<char>('A' + (sym - XK_a));
        for (std::uint16_t code = 0; code < 128; ++code) {
            auto key = config::WidgetShortcutKey::from_keycode(code);
            if (key && key->kind == config::WidgetShortcutKey::Kind::Letter && key->letter == letter)
                return code;
        }
    }
    return -1;
}

// Never returns Fn; load_keymap() assigns that role to the configured key afterwards.
Role role_of(KeySym sym)
{
    switch (sym) {
    case XK_Control_L:
    case XK_Control_R:
        return Role::Ctrl;
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L:
    case XK_Meta_R:
        return Role::Option;
    case XK_Shift_L:
    case XK_Shift_R:
        return Role::Shift;
    case XK_Super_L:
    case XK_Super_R:
        return Role::Cmd;
    case XK_Caps_Lock:
    case XK_Num_Lock:
    case XK_ISO_Level3_Shift:
    case XK_Mode_switch:
        return Role::Lock;
    default:
        return Role::Plain;
    }
}

class X11Source final : public HotkeyInputSource {
public:
    ~X11Source() override { close(); }

    // Connects, selects the raw events and loads the key map. Failures all give the same text. If
    // the connection is lost during setup, the display stays open until the destructor closes it.
    std::expected<void, std::string> open(HotkeyClock const& clock) override
    {
        m_clock = clock;
        // Has to run before other Xlib calls to make Xlib's locking work.
        XInitThreads();
        m_display = XOpenDisplay(nullptr);
        if (!m_display)
            return std::unexpected(std::string(tap_failure));
        ::fcntl(ConnectionNumber(m_display), F_SETFD, FD_CLOEXEC);
        XSetErrorHandler(ignore_x_error);
        XSetIOErrorHandler(quiet_io_error);
        // Without an exit handler of its own, Xlib would end the process when the server goes
        // away. With it, Xlib calls return to us, so the code checks m_lost after them.
        XSetIOErrorExitHandler(m_display, &X11Source::connection_lost, this);
        int event = 0;
        int error = 0;
        int major = 2;
        int minor = 2;
        // XIQueryVersion overwrites major and minor with what the server agrees to, so they are
        // compared afterwards. The opcode found here is what handle() uses to recognise XInput2
        // events.
        if (!XQueryExtension(m_display, "XInputExtension", &m_xi_opcode, &event, &error)
            || XIQueryVersion(m_display, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2)) {
            close();
            return std::unexpected(std::string(tap_failure));
        }
        m_root = DefaultRootWindow(m_display);
        // A held grabbed key (Fn) must not read as release-press pairs while it repeats.
        XkbSetDetectableAutoRepeat(m_display, True, nullptr);
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        XISetMask(bits, XI_RawButtonPress);
        XISetMask(bits, XI_RawButtonRelease);
        // Listens to master devices only; adding the physical devices behind them would report
        // each press twice.
        XIEventMask mask { XIAllMasterDevices, sizeof bits, bits };
        XISelectEvents(m_display, m_root, &mask, 1);
        load_keymap();
        // Waits for the server to process the requests, so a connection that died during setup
        // shows in m_lost now and not at the first dispatch.
        XSync(m_display, False);
        if (m_lost)
            return std::unexpected(std::string(tap_failure));
        return {};
    }

    int poll_fd() const override { return m_display ? ConnectionNumber(m_display) : -1; }
    // Xlib may already have read events from the socket into its own queue. Polling the descriptor
    // would not report those, so the loop has to ask here as well.
    bool buffered() const override { return m_display && !m_lost && XQLength(m_display) > 0; }

    std::expected<void, std::string> dispatch(TapSink& sink) override
    {
        // Also the answer when open() was not called or failed, since there is no display then.
        if (!m_display || m_lost)
            return std::unexpected(std::string("X server connection lost"));
        // m_lost is checked before XPending, so no further request is made on a connection that
        // broke while the previous event was handled.
        for (int handled = 0; handled < events_per_dispatch && !m_lost && XPending(m_display) > 0; ++handled) {
            XEvent event;
            XNextEvent(m_display, &event);
            handle(event, sink);
        }
        if (m_lost)
            return std::unexpected(std::string("X server connection lost"));
        return {};
    }

    // Brings the server's grabs in line with what the detector wants, sending only the differences
    // from the last applied state. It returns at once if nothing changed, so it can be called on
    // each poll.
    void sync_swallowing(SwallowWants const& wants) override
    {
        if (!m_display || m_lost || (m_applied && *m_applied == wants))
            return;
        auto const before = m_applied.value_or(SwallowWants {});
        // With no applied state there is nothing to undo, so the branches below skip the ungrab
        // calls.
        bool const first = !m_applied;
        // Digit grabs: the Control chord (Shift and Option ignored like the
        // detector does, Lock and NumLock whatever their state), or every
        // modifier while Fn is down.
        if (first || before.ctrl_digits != wants.ctrl_digits)
            for_each_digit_with_ctrl([&](KeyCode code, unsigned mods) {
                if (wants.ctrl_digits)
                    XGrabKey(m_display, code, mods, m_root, False, GrabModeAsync, GrabModeAsync);
                else if (!first)
                    XUngrabKey(m_display, code, mods, m_root);
            });
        if (first || before.fn_digits != wants.fn_digits)
            for (auto code : m_digit_codes) {
                // Zero marks a digit without a key on this layout. It must be skipped, because 0
                // is also AnyKey and would grab the whole keyboard.
                if (code == 0)
                    continue;
                // Any modifier will do, because X does not know the Fn key as a modifier: the
                // whole digit is taken while Fn is held.
                if (wants.fn_digits)
                    XGrabKey(m_display, code, AnyModifier, m_root, False, GrabModeAsync, GrabModeAsync);
                else if (!first)
                    XUngrabKey(m_display, code, AnyModifier, m_root);
            }
        if (first || before.middle_button != wants.middle_button) {
            if (wants.middle_button)
                XGrabButton(m_display, Button2, AnyModifier, m_root, False, ButtonPressMask | ButtonReleaseMask, GrabModeAsync,
                    GrabModeAsync, None, None);
            else if (!first)
                XUngrabButton(m_display, Button2, AnyModifier, m_root);
        }
        auto applied = wants;
        if (first || before.capture != wants.capture) {
            if (wants.capture) {
                if (m_escape != 0)
                    XGrabKey(m_display, m_escape, AnyModifier, m_root, False, GrabModeAsync, GrabModeAsync);
                // Async modes keep pointer and keyboard events flowing during the grab, so nothing
                // freezes while we hold it.
                int grabbed = XGrabPointer(m_display, m_root, False, ButtonPressMask | ButtonReleaseMask, GrabModeAsync, GrabModeAsync,
                    None, None, CurrentTime);
                // Another client holds the pointer: try again at the next poll.
                if (grabbed != GrabSuccess)
                    applied.capture = false;
            } else if (!first) {
                XUngrabPointer(m_display, CurrentTime);
                if (m_escape != 0)
                    XUngrabKey(m_display, m_escape, AnyModifier, m_root);
            }
        }
        // A round trip: once this returns, the server swallows what was asked.
        XSync(m_display, False);
        // If the pointer grab failed, applied.capture differs from the wanted value. The
        // comparison at the top then fails on the next call and only the capture part is sent
        // again.
        m_applied = applied;
    }

private:
    static void connection_lost(Display*, void* self) { static_cast<X11Source*>(self)->m_lost = true; }

    // May be called more than once: open() closes on failure and the destructor calls it again, so
    // the pointer is cleared.
    void close()
    {
        if (!m_display)
            return;
        // After a lost connection Xlib skips the goodbye round trip and only frees.
        XCloseDisplay(m_display);
        m_display = nullptr;
    }

    template<typename F>
    void for_each_digit_with_ctrl(F&& f)
    {
        // A passive grab matches one exact modifier state, so each mix of these four needs its own
        // grab. That makes 16 per digit key; combo 5, for example, has bits 0 and 2 set and means
        // Control with Shift and Lock.
        static constexpr unsigned extras[] = { ShiftMask, Mod1Mask, LockMask, Mod2Mask };
        for (auto code : m_digit_codes) {
            if (code == 0)
                continue;
            for (unsigned combo = 0; combo < 16; ++combo) {
                unsigned mods = ControlMask;
                for (unsigned bit = 0; bit < 4; ++bit) {
                    if (combo & (1u << bit))
                        mods |= extras[bit];
                }
                f(code, mods);
            }
        }
    }

    // Builds the tables from X key code to Mac code and role, finds the keys to grab, and sets up
    // the Fn key. It runs at open and again whenever the key map changes.
    void load_keymap()
    {
        m_mac.fill(-1);
        m_role.fill(Role::Plain);
        m_digit_codes.fill(0);
        int min_code = 0;
        int max_code = 0;
        XDisplayKeycodes(m_display, &min_code, &max_code);
        for (int code = std::max(min_code, 0); code <= std::min(max_code, 255); ++code) {
            auto sym = XkbKeycodeToKeysym(m_display, static_cast<KeyCode>(code), 0, 0);
            auto mac = mac_code_of(sym);
            if (mac < 0) {
                // A keypad key reads as its digit on the NumLock level.
                auto shifted = XkbKeycodeToKeysym(m_display, static_cast<KeyCode>(code), 0, 1);
                if (shifted >= XK_KP_0 && shifted <= XK_KP_9)
                    mac = mac_code_of(shifted);
            }
            m_mac[code] = mac;
            m_role[code] = role_of(sym);
        }
        for (int d = 0; d < 10; ++d) {
            // Entries 0 to 9 hold the digit row and 10 to 19 the keypad; a digit the layout lacks
            // yields 0.
            m_digit_codes[d] = XKeysymToKeycode(m_display, XK_0 + d);
            m_digit_codes[10 + d] = XKeysymToKeycode(m_display, XK_KP_0 + d);
        }
        m_escape = XKeysymToKeycode(m_display, XK_Escape);
        // A PC's Fn never reaches X: the key named here plays its part and is
        // grabbed, so applications never see it.
        auto fn_name = env_utf8("PALAVO_FN_KEYSYM").value_or("");
        if (fn_name.empty())
            fn_name = "Menu";
        auto fn_sym = XStringToKeysym(fn_name.c_str());
        if (m_fn != 0)
            XUngrabKey(m_display, m_fn, AnyModifier, m_root);
        m_fn = fn_sym == NoSymbol ? 0 : XKeysymToKeycode(m_display, fn_sym);
        if (m_fn == 0) {
            // A name that is unknown or on no key is not an error for open(); the other hotkeys
            // work on without Fn.
            log::warn(log_target, "hotkey Fn key unavailable keysym={:?}", fn_name);
        } else {
            // Done after the loop so that it replaces whatever the key was. If Caps_Lock is named,
            // that key counts as Fn and no longer as a lock.
            m_mac[m_fn] = 63;
            m_role[m_fn] = Role::Fn;
            XGrabKey(m_display, m_fn, AnyModifier, m_root, False, GrabModeAsync, GrabModeAsync);
        }
    }

    // Worked out from the keys held down and not from the event's state, because raw events carry
    // none and X knows nothing of our Fn. With both Control keys down, releasing one leaves ctrl
    // set.
    ModifierState modifiers() const
    {
        ModifierState m;
        for (int code = 0; code < 256; ++code) {
            if (!m_down[code])
                continue;
            switch (m_role[code]) {
            case Role::Ctrl:
                m.ctrl = true;
                break;
            case Role::Option:
                m.option = true;
                break;
            case Role::Shift:
                m.shift = true;
                break;
            case Role::Cmd:
                m.cmd = true;
                break;
            case Role::Fn:
                m.fn = true;
                break;
            default:
                break;
            }
        }
        return m;
    }

    // The server's clock is the monotonic clock in milliseconds (32 bits):
    // the input's instant is now minus its age, else now.
    Instant instant_of(Time time) const
    {
        auto now = m_clock();
        auto real_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
        // Unsigned subtraction survives the 32-bit wrap: 10 minus 0xFFFFFFF6 gives an age of 20
        // ms. A server time slightly ahead, say 5003 against 5000, gives a huge value instead,
        // which the check below turns into now.
        auto age = static_cast<std::uint32_t>(static_cast<std::uint32_t>(real_ms) - static_cast<std::uint32_t>(time));
        if (time == 0 || age > 0x7FFFFFFFu)
            return now;
        return now - std::chrono::milliseconds(age);
    }

    // Takes both raw and core events; a grabbed key can arrive as both. m_down lets the first one
    // through and drops its twin. Raw repeats of plain keys pass and reach the sink as further
    // KeyDown inputs.
    void key(int code, bool press, Time time, bool core, TapSink& sink)
    {
        if (code < 0 || code > 255)
            return;
        // A key this process sent itself (a copy or paste shortcut) is no
        // gesture; it is only tracked, so the modifiers stay right.
        if (take_synthetic_key(std::uint32_t(code), press)) {
            m_down[code] = press;
            return;
        }
        auto const role = m_role[code];
        bool const modifier = role != Role::Plain;
        if (press && m_down[code]) {
            // A grab's core event repeats the raw one; raw repeats of a modifier change nothing.
            if (core || modifier)
                return;
        } else if (!press && !m_down[code])
            return;
        // Must precede the call to modifiers() below, so that pressing Control already reports
        // ctrl set and releasing it reports it clear.
        m_down[code] = press;
        TapInput input;
        input.keycode = m_mac[code];
        input.at = instant_of(time);
        input.t_ns = static_cast<std::uint64_t>(time) * 1000000u;
        input.modifiers = modifiers();
        if (modifier) {
            input.kind = TapInput::Kind::FlagsChanged;
            // Lets the detector see how recently another key was pressed when a modifier changes.
            // Modifier keys never update this time themselves.
            input.last_key_down_at = m_last_key_down_at;
        } else {
            input.kind = press ? TapInput::Kind::KeyDown : TapInput::Kind::KeyUp;
            if (press)
                m_last_key_down_at = input.at;
        }
        sink.on_input(input);
    }

    void button(int number, bool press, Time time, bool core, TapSink& sink)
    {
        if (number < 1 || number >= int(m_buttons.size()))
            return;
        // Raw and core events of a grabbed button both arrive here; the second one brings no
        // change and is dropped.
        if (press == m_buttons[number])
            return;
        (void)core;
        // Recorded for the wheel buttons too, before the early return for their release. Otherwise
        // each later notch would look like a repeated press and be dropped.
        m_buttons[number] = press;
        TapInput input;
        input.at = instant_of(time);
        input.t_ns = static_cast<std::uint64_t>(time) * 1000000u;
        input.modifiers = modifiers();
        switch (number) {
        case 1:
            input.kind = press ? TapInput::Kind::LeftMouseDown : TapInput::Kind::LeftMouseUp;
            break;
        case 2:
        case 3:
            input.kind = press ? TapInput::Kind::OtherMouseDown : TapInput::Kind::OtherMouseUp;
            // X counts the middle button as 2 and the right one as 3, while the sink expects 2 for
            // middle; right becomes 1 and is passed through there.
            input.button = number == 2 ? 2 : 1;
            break;
        case 4:
        case 5:
            // Wheel lines: one press per notch (smooth-scrolling devices send these too).
            if (!press)
                return;
            input.kind = TapInput::Kind::ScrollWheel;
            // X button 4 is wheel up and gives +1, button 5 is wheel down and gives -1.
            input.line_delta = number == 4 ? 1 : -1;
            break;
        default:
            return;
        }
        sink.on_input(input);
    }

    void handle(XEvent& event, TapSink& sink)
    {
        // XInput2 events come as generic events whose data must be fetched separately. They are
        // told from other extensions' events by the opcode found in open().
        if (event.type == GenericEvent && event.xcookie.extension == m_xi_opcode) {
            if (!XGetEventData(m_display, &event.xcookie))
                return;
            auto const* raw = static_cast<XIRawEvent const*>(event.xcookie.data);
            switch (event.xcookie.evtype) {
            case XI_RawKeyPress:
            case XI_RawKeyRelease:
                key(raw->detail, event.xcookie.evtype == XI_RawKeyPress, raw->time, false, sink);
                break;
            case XI_RawButtonPress:
            case XI_RawButtonRelease:
                button(raw->detail, event.xcookie.evtype == XI_RawButtonPress, raw->time, false, sink);
                break;
            default:
                break;
            }
            // raw points into this data, so it is released only after the key or button was
            // handled.
            XFreeEventData(m_display, &event.xcookie);
            return;
        }
        switch (event.type) {
        case KeyPress:
        case KeyRelease:
            // Core key events come from our own grabs, as no core key events are selected on any
            // window.
            key(event.xkey.keycode, event.type == KeyPress, event.xkey.time, true, sink);
            break;
        case ButtonPress:
        case ButtonRelease:
            button(static_cast<int>(event.xbutton.button), event.type == ButtonPress, event.xbutton.time, true, sink);
            break;
        case MappingNotify:
            if (event.xmapping.request == MappingKeyboard || event.xmapping.request == MappingModifier) {
                XRefreshKeyboardMapping(&event.xmapping);
                // Grabs name key codes: drop them all and set them again for the new map.
                XUngrabKey(m_display, AnyKey, AnyModifier, m_root);
                // The old Fn grab went with the call above, so clearing this keeps load_keymap()
                // from releasing a key code that may now belong to another key.
                m_fn = 0;
                load_keymap();
                // Forgetting the applied state makes the next sync_swallowing() set the wanted
                // grabs again with the new key codes.
                m_applied.reset();
            }
            break;
        default:
            break;
        }
    }

    HotkeyClock m_clock;
    Display* m_display { nullptr };
    Window m_root { 0 };
    int m_xi_opcode { 0 };
    // Set from within Xlib calls by connection_lost and never cleared: a source that lost its
    // server stays unusable.
    bool m_lost { false };
    std::array<std::int64_t, 256> m_mac {};
    std::array<Role, 256> m_role {};
    std::array<KeyCode, 20> m_digit_codes {};
    KeyCode m_escape { 0 };
    KeyCode m_fn { 0 };
    // Keys held down, by X key code; the base for modifiers() and for dropping double events.
    std::bitset<256> m_down;
    std::array<bool, 16> m_buttons {};
    std::optional<Instant> m_last_key_down_at;
    // The grabs last asked of the server; empty before the first sync and after a key map change.
    std::optional<SwallowWants> m_applied;
};

} // namespace

// The source is not connected yet. Until open() succeeds, poll_fd() gives -1 and sync_swallowing()
// does nothing.
std::unique_ptr<HotkeyInputSource> make_x11_input_source() { return std::make_unique<X11Source>(); }

} // namespace palavo::hotkeys
