// The hold badge on X11: an override-redirect window (the window manager
// never decorates, focuses or moves it) with an empty input shape (clicks go
// through to what lies below), round by its bounding shape. Its content is
// the window's background pixmap, so the server repaints it on exposure
// without a round trip to us.
#include <palavo/os/hold_badge.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include <palavo/base/log.h>

#include "x11_selection.h"

namespace palavo::os {

namespace {

constexpr std::string_view log_target = "palavo::hold_badge";
constexpr std::size_t max_monitors = 16;
constexpr std::size_t max_label_bytes = 512;
constexpr int label_padding = 2;

int px(double value) { return int(std::lround(value)); }
unsigned dim(double value) { return unsigned(std::max(1l, std::lround(value))); }

class X11BadgeView final : public BadgeView {
public:
    X11BadgeView()
        : m_display(x11::open_display(&m_lost))
    {
        if (!m_display)
            return;
        int event = 0;
        int error = 0;
        m_shape = XShapeQueryExtension(m_display, &event, &error);
        m_randr = XRRQueryExtension(m_display, &event, &error);
        m_font = XLoadQueryFont(m_display, "fixed");
        m_opacity_atom = XInternAtom(m_display, "_NET_WM_WINDOW_OPACITY", False);
        m_workarea_atom = XInternAtom(m_display, "_NET_WORKAREA", False);
        m_type_atom = XInternAtom(m_display, "_NET_WM_WINDOW_TYPE", False);
        m_type_value = XInternAtom(m_display, "_NET_WM_WINDOW_TYPE_NOTIFICATION", False);
    }

    ~X11BadgeView() override
    {
        std::lock_guard lock(m_mutex);
        if (!m_display)
            return;
        if (!m_lost) {
            for (auto& [id, panel] : m_panels)
                XDestroyWindow(m_display, panel.window);
            if (m_font)
                XFreeFont(m_display, m_font);
        }
        m_panels.clear();
        XCloseDisplay(m_display);
    }

    bool connected() const { return m_display != nullptr; }

    std::optional<Point> pointer_position() override
    {
        std::lock_guard lock(m_mutex);
        if (m_lost)
            return std::nullopt;
        Window root_return = None;
        Window child = None;
        int x = 0;
        int y = 0;
        int wx = 0;
        int wy = 0;
        unsigned mask = 0;
        if (!XQueryPointer(m_display, root(), &root_return, &child, &x, &y, &wx, &wy, &mask))
            return std::nullopt;
        return Point { double(x), height() - double(y) };
    }

    std::vector<BadgeScreen> screens() override
    {
        std::lock_guard lock(m_mutex);
        if (m_lost)
            return {};
        double const h = height();
        auto flip = [h](double x, double y, double w, double hh) { return Rect { x, h - y - hh, w, hh }; };
        std::vector<Rect> frames;
        if (m_randr) {
            int count = 0;
            if (XRRMonitorInfo* monitors = XRRGetMonitors(m_display, root(), True, &count)) {
                for (int i = 0; i < count && std::size_t(i) < max_monitors; ++i)
                    if (monitors[i].width > 0 && monitors[i].height > 0)
                        frames.push_back(flip(monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height));
                XRRFreeMonitors(monitors);
            }
        }
        if (frames.empty())
            frames.push_back(flip(0, 0, DisplayWidth(m_display, DefaultScreen(m_display)), h));
        auto const work = workarea();
        std::vector<BadgeScreen> out;
        for (auto const& frame : frames) {
            Rect visible = frame;
            if (work) {
                Rect const w = flip(work->x, work->y, work->width, work->height);
                double const x0 = std::max(frame.x, w.x);
                double const y0 = std::max(frame.y, w.y);
                double const x1 = std::min(frame.x + frame.width, w.x + w.width);
                double const y1 = std::min(frame.y + frame.height, w.y + w.height);
                if (x1 > x0 && y1 > y0)
                    visible = { x0, y0, x1 - x0, y1 - y0 };
            }
            out.push_back({ frame, visible });
        }
        return out;
    }

    double main_display_height() override
    {
        std::lock_guard lock(m_mutex);
        return m_lost ? 0.0 : height();
    }

    PanelId create_panel(Rect frame, Rgba color) override
    {
        std::lock_guard lock(m_mutex);
        if (m_lost)
            return 0;
        XSetWindowAttributes attributes {};
        attributes.override_redirect = True;
        attributes.background_pixel = pixel(color);
        attributes.border_pixel = 0;
        attributes.event_mask = NoEventMask;
        Window const window = XCreateWindow(m_display, root(), px(frame.x), px(height() - frame.y - frame.height), dim(frame.width),
            dim(frame.height), 0, CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWEventMask,
            &attributes);
        if (window == None)
            return 0;
        XWMHints hints {};
        hints.flags = InputHint;
        hints.input = False;
        XSetWMHints(m_display, window, &hints);
        XChangeProperty(m_display, window, m_type_atom, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char const*>(&m_type_value), 1);
        XStoreName(m_display, window, "Palavo hold badge");
        if (m_shape)
            XShapeCombineRectangles(m_display, window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
        PanelId const id = ++m_next;
        Panel& panel = m_panels[id];
        panel.window = window;
        panel.frame = frame;
        panel.diameter = frame.height;
        panel.fill = color;
        render(panel);
        XMapRaised(m_display, window);
        XFlush(m_display);
        return id;
    }

    void close_panel(PanelId id) override
    {
        std::lock_guard lock(m_mutex);
        auto it = m_panels.find(id);
        if (it == m_panels.end())
            return;
        if (m_lost) {
            m_panels.erase(it);
            return;
        }
        XDestroyWindow(m_display, it->second.window);
        m_panels.erase(it);
        XFlush(m_display);
    }

    void set_panel_frame(PanelId id, Rect frame) override
    {
        std::lock_guard lock(m_mutex);
        Panel* panel = find(id);
        if (!panel)
            return;
        bool const resized = frame.width != panel->frame.width || frame.height != panel->frame.height;
        panel->frame = frame;
        XMoveResizeWindow(m_display, panel->window, px(frame.x), px(height() - frame.y - frame.height), dim(frame.width), dim(frame.height));
        if (resized)
            panel->dirty = true;
    }

    void set_dot(PanelId id, double diameter, Rgba fill, std::optional<Rgba> ring) override
    {
        std::lock_guard lock(m_mutex);
        if (Panel* panel = find(id)) {
            panel->diameter = diameter;
            panel->fill = fill;
            panel->ring = ring;
            panel->dirty = true;
        }
    }

    void set_dot_opacity(PanelId id, double opacity) override
    {
        std::lock_guard lock(m_mutex);
        Panel* panel = find(id);
        if (!panel)
            return;
        // Honoured where a compositor runs; elsewhere the dot stays opaque.
        unsigned long const value = (unsigned long)(std::clamp(opacity, 0.0, 1.0) * 0xffffffffu);
        XChangeProperty(m_display, panel->window, m_opacity_atom, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char const*>(&value), 1);
    }

    Size set_label(PanelId id, std::string_view text) override
    {
        std::lock_guard lock(m_mutex);
        Panel* panel = find(id);
        // A core font speaks Latin-1; what it cannot show becomes "?".
        std::string label = x11::utf8_to_latin1(text.substr(0, std::min(text.size(), max_label_bytes)));
        if (panel) {
            panel->label = label;
            panel->dirty = true;
        }
        if (label.empty() || !m_font)
            return {};
        int const width = XTextWidth(m_font, label.data(), int(label.size()));
        return { double(width + 2 * label_padding), double(m_font->ascent + m_font->descent + 2 * label_padding) };
    }

    void flush() override
    {
        std::lock_guard lock(m_mutex);
        if (m_lost)
            return;
        for (auto& [id, panel] : m_panels)
            if (panel.dirty)
                render(panel);
        XFlush(m_display);
    }

private:
    struct Panel {
        Window window { None };
        Rect frame;
        double diameter { 0 };
        Rgba fill;
        std::optional<Rgba> ring;
        std::string label;
        bool dirty { false };
    };

    Window root() const { return DefaultRootWindow(m_display); }
    double height() const { return DisplayHeight(m_display, DefaultScreen(m_display)); }

    Panel* find(PanelId id)
    {
        auto it = m_panels.find(id);
        return it == m_panels.end() || m_lost ? nullptr : &it->second;
    }

    std::optional<Rect> workarea()
    {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        std::optional<Rect> area;
        if (XGetWindowProperty(m_display, root(), m_workarea_atom, 0, 4, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success
            && data && type == XA_CARDINAL && format == 32 && count >= 4) {
            auto const* v = reinterpret_cast<unsigned long const*>(data);
            if (v[2] > 0 && v[3] > 0)
                area = Rect { double(long(v[0])), double(long(v[1])), double(v[2]), double(v[3]) };
        }
        if (data)
            XFree(data);
        return area;
    }

    unsigned long pixel(Rgba color)
    {
        auto channel = [](double v) { return unsigned(std::lround(std::clamp(v, 0.0, 1.0) * 65535.0)); };
        XColor xc {};
        xc.red = channel(color.r);
        xc.green = channel(color.g);
        xc.blue = channel(color.b);
        xc.flags = DoRed | DoGreen | DoBlue;
        if (XAllocColor(m_display, DefaultColormap(m_display, DefaultScreen(m_display)), &xc))
            return xc.pixel;
        return BlackPixel(m_display, DefaultScreen(m_display));
    }

    // Draws the panel into a pixmap that becomes its background, and shapes
    // the window to the dot and the label.
    void render(Panel& panel)
    {
        panel.dirty = false;
        unsigned const w = dim(panel.frame.width);
        unsigned const h = dim(panel.frame.height);
        unsigned const d = dim(std::min({ panel.diameter, panel.frame.width, panel.frame.height }));
        int const dot_y = int(h) - int(d);
        int const screen = DefaultScreen(m_display);
        Pixmap content = XCreatePixmap(m_display, panel.window, w, h, unsigned(DefaultDepth(m_display, screen)));
        GC gc = XCreateGC(m_display, content, 0, nullptr);
        XSetForeground(m_display, gc, pixel({ 0.15, 0.15, 0.15, 1.0 }));
        XFillRectangle(m_display, content, gc, 0, 0, w, h);
        XSetForeground(m_display, gc, pixel(panel.fill));
        XFillArc(m_display, content, gc, 0, dot_y, d, d, 0, 360 * 64);
        if (panel.ring) {
            XSetForeground(m_display, gc, pixel(*panel.ring));
            XSetLineAttributes(m_display, gc, 1, LineSolid, CapButt, JoinRound);
            XDrawArc(m_display, content, gc, 0, dot_y, d > 1 ? d - 1 : d, d > 1 ? d - 1 : d, 0, 360 * 64);
        }
        int const label_x = int(d) + 6;
        bool const labelled = !panel.label.empty() && m_font && int(w) > label_x;
        if (labelled) {
            XSetForeground(m_display, gc, WhitePixel(m_display, screen));
            XSetFont(m_display, gc, m_font->fid);
            int const baseline = (int(h) + m_font->ascent - m_font->descent) / 2;
            XDrawString(m_display, content, gc, label_x + label_padding, baseline, panel.label.data(), int(panel.label.size()));
        }
        XFreeGC(m_display, gc);
        XSetWindowBackgroundPixmap(m_display, panel.window, content);
        XFreePixmap(m_display, content);
        XClearWindow(m_display, panel.window);
        if (m_shape) {
            Pixmap mask = XCreatePixmap(m_display, panel.window, w, h, 1);
            GC mgc = XCreateGC(m_display, mask, 0, nullptr);
            XSetForeground(m_display, mgc, 0);
            XFillRectangle(m_display, mask, mgc, 0, 0, w, h);
            XSetForeground(m_display, mgc, 1);
            XFillArc(m_display, mask, mgc, 0, dot_y, d, d, 0, 360 * 64);
            if (labelled)
                XFillRectangle(m_display, mask, mgc, label_x, 0, w - unsigned(label_x), h);
            XFreeGC(m_display, mgc);
            XShapeCombineMask(m_display, panel.window, ShapeBounding, 0, 0, mask, ShapeSet);
            XFreePixmap(m_display, mask);
        }
    }

    std::mutex m_mutex;
    // Set by Xlib when the server goes away; it must outlive the connection.
    bool m_lost { false };
    Display* m_display { nullptr };
    bool m_shape { false };
    bool m_randr { false };
    XFontStruct* m_font { nullptr };
    Atom m_opacity_atom { None };
    Atom m_workarea_atom { None };
    Atom m_type_atom { None };
    Atom m_type_value { None };
    std::map<PanelId, Panel> m_panels;
    PanelId m_next { 0 };
};

} // namespace

std::shared_ptr<BadgeView> make_x11_badge_view()
{
    auto view = std::make_shared<X11BadgeView>();
    if (!view->connected()) {
        log::debug(log_target, "No X display: the hold badge is not drawn");
        return nullptr;
    }
    return view;
}

} // namespace palavo::os
