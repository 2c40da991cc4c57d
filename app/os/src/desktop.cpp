#include <palavo/os/desktop.h>

#include <array>
#include <mutex>
#include <thread>

#include <palavo/base/guarded.h>
#include <palavo/base/text.h>
#include <palavo/os/clipboard.h>

namespace palavo::os {

void Desktop::sleep_for(DesktopClock::duration duration) { std::this_thread::sleep_for(duration); }

void Desktop::request_permission(Permission) { }

Result<ScreenImage> Desktop::capture_screen(CaptureRegion) { return err(ErrorKind::unsupported, "this desktop cannot capture the screen"); }

bool is_terminal_app(std::string_view name)
{
    static constexpr std::array<std::string_view, 27> names = {
        "Terminal", "iTerm2", "iTerm", "Ghostty", "Alacritty", "kitty", "WezTerm", "Warp", "Hyper", "Tabby", "Rio", "Wave",
        "qm-terminal", "QM Terminal",
        // X11 terminals, by the class names they set.
        "gnome-terminal", "gnome-terminal-server", "konsole", "xterm", "uxterm", "urxvt", "xfce4-terminal", "mate-terminal",
        "lxterminal", "tilix", "terminator", "foot", "st",
    };
    auto trimmed = trim(name);
    for (auto candidate : names)
        if (iequals_ascii(trimmed, candidate))
            return true;
    return false;
}

namespace {

Guarded<std::shared_ptr<Desktop>>& shared()
{
    static Guarded<std::shared_ptr<Desktop>> instance;
    return instance;
}

} // namespace

std::shared_ptr<Desktop> shared_desktop()
{
    return shared().with([](std::shared_ptr<Desktop>& desktop) {
        if (!desktop)
            desktop = make_x11_desktop();
        return desktop;
    });
}

void install_shared_desktop(std::shared_ptr<Desktop> desktop) { shared().set(std::move(desktop)); }

void settle_desktop_for_shutdown()
{
    finish_clipboard_restores();
    auto const desktop = shared().get();
    if (desktop)
        desktop->hand_clipboard_to_manager();
}

} // namespace palavo::os
