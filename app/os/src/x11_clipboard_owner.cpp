#include "x11_clipboard_owner.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <palavo/base/log.h>
#include <palavo/base/thread.h>
#include <palavo/base/utf8.h>

#include <palavo/os/png_codec.h>
#include "x11_selection.h"

namespace palavo::os::x11 {

namespace {

constexpr std::string_view log_target = "palavo::desktop";
using Clock = std::chrono::steady_clock;
// Pieces of an incremental transfer, and how many may run at once.
constexpr std::size_t piece_bytes = 1u << 20;
constexpr std::size_t max_transfers = 32;
constexpr auto publish_timeout = std::chrono::seconds(5);
// How long a clipboard manager may take to copy the content at exit.
constexpr auto handover_timeout = std::chrono::seconds(2);

struct Served {
    ClipboardContent content;
    std::shared_ptr<std::string const> utf8;
    // Made on the owner thread at the first STRING request (few ask for it).
    mutable std::shared_ptr<std::string const> latin1;
    std::shared_ptr<std::string const> png;
};

struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    std::shared_ptr<std::string const> data;
    std::size_t offset { 0 };
    Clock::time_point last;
};

} // namespace

struct ClipboardOwner::Impl {
    Display* display { nullptr };
    bool lost { false };
    std::atomic<bool> dead { false };
    std::optional<Atoms> atoms;
    Window window { None };
    int wake_fd { -1 };
    int fixes_event { -1 };
    std::size_t piece { piece_bytes };
    std::thread thread;

    std::mutex publish_mutex;
    mutable std::mutex mutex;
    std::condition_variable done;
    bool stop { false };
    // A publish waiting for the thread: the content (null clears) and its outcome.
    std::optional<std::shared_ptr<Served const>> pending;
    std::optional<std::string> publish_error;
    std::uint64_t published { 0 };
    std::uint64_t requested { 0 };
    std::shared_ptr<Served const> current;
    std::int64_t changes { 0 };
    // Hand-overs to the clipboard manager asked for and finished, and the last outcome.
    std::uint64_t handovers_requested { 0 };
    std::uint64_t handovers_done { 0 };
    bool handed { false };

    // Thread side only.
    Time owned_since { CurrentTime };
    std::vector<Transfer> transfers;
    std::uint64_t handovers_started { 0 };
    std::optional<Clock::time_point> handing_until;

    ~Impl()
    {
        if (thread.joinable()) {
            // What the user has on the clipboard must not go with this process.
            if (!dead)
                hand_to_manager();
            {
                std::lock_guard lock(mutex);
                stop = true;
            }
            wake();
            thread.join();
        }
        if (display) {
            if (window != None && !lost)
                XDestroyWindow(display, window);
            XCloseDisplay(display);
        }
        if (wake_fd >= 0)
            ::close(wake_fd);
    }

    void wake() const
    {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_fd, &one, sizeof one);
    }

    void run()
    {
        set_current_thread_name("x11-clipboard");
        while (!lost) {
            {
                std::unique_lock lock(mutex);
                if (stop)
                    break;
                if (pending) {
                    auto content = std::move(*pending);
                    pending.reset();
                    lock.unlock();
                    auto outcome = take_ownership(content);
                    lock.lock();
                    publish_error = outcome;
                    ++published;
                    done.notify_all();
                }
                if (handovers_started < handovers_requested && !handing_until) {
                    handovers_started = handovers_requested;
                    lock.unlock();
                    start_handover();
                    lock.lock();
                }
            }
            while (!lost && XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                handle(event);
            }
            expire_transfers();
            if (handing_until && Clock::now() >= *handing_until) {
                log::warn(log_target, "The clipboard manager did not take the clipboard within {} ms",
                    std::chrono::duration_cast<std::chrono::milliseconds>(handover_timeout).count());
                finish_handover(false);
            }
            if (lost)
                break;
            pollfd fds[2] = { { ConnectionNumber(display), POLLIN, 0 }, { wake_fd, POLLIN, 0 } };
            int const timeout = handing_until ? 50 : transfers.empty() ? -1 : 250;
            if (::poll(fds, 2, timeout) < 0 && errno != EINTR)
                break;
            if (fds[1].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto got = ::read(wake_fd, &count, sizeof count);
            }
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
                lost = true;
        }
        if (lost)
            log::warn(log_target, "Clipboard owner lost the X server connection");
        dead = true;
        std::lock_guard lock(mutex);
        current.reset();
        publish_error = "X server connection lost";
        ++published;
        handed = false;
        handovers_done = handovers_requested;
        done.notify_all();
    }

    // Asks the owner thread to hand the content over and waits for the outcome.
    bool hand_to_manager()
    {
        std::unique_lock lock(mutex);
        if (dead)
            return false;
        auto const ticket = ++handovers_requested;
        wake();
        if (!done.wait_for(lock, handover_timeout + std::chrono::seconds(1), [&] { return handovers_done >= ticket; }))
            return false;
        return handed;
    }

    void start_handover()
    {
        bool owned = false;
        {
            std::lock_guard lock(mutex);
            owned = current != nullptr;
        }
        if (!owned || XGetSelectionOwner(display, atoms->clipboard) != window
            || XGetSelectionOwner(display, atoms->clipboard_manager) == None) {
            finish_handover(false);
            return;
        }
        // The manager asks us for the targets and copies them while this
        // thread goes on serving; its answer to SAVE_TARGETS ends the wait.
        XConvertSelection(display, atoms->clipboard_manager, atoms->save_targets, atoms->property, window, CurrentTime);
        XFlush(display);
        handing_until = Clock::now() + handover_timeout;
    }

    void finish_handover(bool ok)
    {
        handing_until.reset();
        std::lock_guard lock(mutex);
        handed = ok;
        handovers_done = handovers_started;
        done.notify_all();
    }

    // A server timestamp for the ownership change (ICCCM asks for one instead
    // of CurrentTime): the time of an empty append to our own window.
    Time server_time()
    {
        XChangeProperty(display, window, atoms->stamp, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
        XSync(display, False);
        XEvent event;
        struct Match {
            Window window;
            Atom atom;
        } match { window, atoms->stamp };
        auto predicate = [](Display*, XEvent* e, XPointer arg) -> Bool {
            auto* m = reinterpret_cast<Match*>(arg);
            return e->type == PropertyNotify && e->xproperty.window == m->window && e->xproperty.atom == m->atom;
        };
        if (XCheckIfEvent(display, &event, predicate, reinterpret_cast<XPointer>(&match)))
            return event.xproperty.time;
        return CurrentTime;
    }

    std::optional<std::string> take_ownership(std::shared_ptr<Served const> const& content)
    {
        Time const now = server_time();
        if (!content) {
            XSetSelectionOwner(display, atoms->clipboard, None, now);
            XSync(display, False);
            std::lock_guard lock(mutex);
            current.reset();
            return std::nullopt;
        }
        XSetSelectionOwner(display, atoms->clipboard, window, now);
        XSync(display, False);
        if (lost)
            return "X server connection lost";
        if (XGetSelectionOwner(display, atoms->clipboard) != window)
            return "another client kept the clipboard";
        owned_since = now;
        std::lock_guard lock(mutex);
        current = content;
        return std::nullopt;
    }

    void handle(XEvent const& event)
    {
        if (fixes_event >= 0 && event.type == fixes_event + XFixesSelectionNotify) {
            std::lock_guard lock(mutex);
            ++changes;
            return;
        }
        switch (event.type) {
        case SelectionRequest:
            answer(event.xselectionrequest);
            break;
        case SelectionClear:
            if (event.xselectionclear.selection == atoms->clipboard) {
                std::lock_guard lock(mutex);
                current.reset();
            }
            break;
        case SelectionNotify:
            if (handing_until && event.xselection.selection == atoms->clipboard_manager && event.xselection.requestor == window) {
                bool const ok = event.xselection.property != None;
                if (ok)
                    XDeleteProperty(display, window, event.xselection.property);
                if (ok)
                    log::info(log_target, "Clipboard handed to the clipboard manager");
                else
                    log::warn(log_target, "The clipboard manager refused the clipboard");
                finish_handover(ok);
            }
            break;
        case PropertyNotify:
            if (event.xproperty.state == PropertyDelete)
                continue_transfer(event.xproperty.window, event.xproperty.atom);
            break;
        default:
            break;
        }
    }

    void answer(XSelectionRequestEvent const& request)
    {
        Atom answered = None;
        // Obsolete requestors name no property: the target doubles as one.
        Atom const property = request.property == None ? request.target : request.property;
        std::shared_ptr<Served const> served;
        {
            std::lock_guard lock(mutex);
            served = current;
        }
        bool const ours = served && request.selection == atoms->clipboard && request.owner == window
            && (request.time == CurrentTime || owned_since == CurrentTime || request.time >= owned_since);
        if (ours && request.target == atoms->multiple) {
            if (request.property != None && serve_multiple(*served, request.requestor, request.property))
                answered = request.property;
        } else if (ours && convert(*served, request.requestor, request.target, property)) {
            answered = property;
        }
        answer_request(display, request, answered);
    }

    // Writes `served` as `target` to the requestor's property; false for a target we do not offer.
    bool convert(Served const& served, Window requestor, Atom t, Atom property)
    {
        if (t == atoms->targets) {
            std::vector<long> list = { long(atoms->targets), long(atoms->timestamp), long(atoms->multiple) };
            if (served.utf8)
                for (Atom a : { atoms->utf8_string, atoms->text_plain_utf8, atoms->text, atoms->string })
                    list.push_back(long(a));
            if (served.png)
                list.push_back(long(atoms->image_png));
            XChangeProperty(display, requestor, property, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char const*>(list.data()),
                int(list.size()));
            return true;
        }
        if (t == atoms->timestamp) {
            long stamp = long(owned_since);
            XChangeProperty(display, requestor, property, XA_INTEGER, 32, PropModeReplace, reinterpret_cast<unsigned char const*>(&stamp), 1);
            return true;
        }
        if (served.utf8 && (t == atoms->utf8_string || t == atoms->text || t == atoms->text_plain_utf8))
            return serve(requestor, property, t == atoms->text ? atoms->utf8_string : t, served.utf8);
        if (served.utf8 && t == atoms->string) {
            if (!served.latin1)
                served.latin1 = std::make_shared<std::string const>(utf8_to_latin1(*served.utf8));
            return serve(requestor, property, atoms->string, served.latin1);
        }
        if (served.png && t == atoms->image_png)
            return serve(requestor, property, atoms->image_png, served.png);
        return false;
    }

    // MULTIPLE (what clipboard managers copy with): the requestor's property
    // lists (target, property) pairs; each one we cannot convert is answered
    // by None in its place.
    bool serve_multiple(Served const& served, Window requestor, Atom pairs_property)
    {
        constexpr long max_pairs = 64;
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, requestor, pairs_property, 0, max_pairs * 2, False, AnyPropertyType, &type, &format, &items, &after,
                &data)
                != Success
            || !data)
            return false;
        std::vector<long> pairs;
        if (format == 32)
            pairs.assign(reinterpret_cast<long const*>(data), reinterpret_cast<long const*>(data) + (items & ~1ul));
        XFree(data);
        if (pairs.empty() || after > 0)
            return false;
        for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
            Atom const target = Atom(pairs[i]);
            Atom const property = Atom(pairs[i + 1]);
            if (target == atoms->multiple || property == None || !convert(served, requestor, target, property))
                pairs[i] = long(None);
        }
        XChangeProperty(display, requestor, pairs_property, type, 32, PropModeReplace, reinterpret_cast<unsigned char const*>(pairs.data()),
            int(pairs.size()));
        return true;
    }

    bool serve(Window requestor, Atom property, Atom type, std::shared_ptr<std::string const> const& data)
    {
        if (data->size() <= piece) {
            XChangeProperty(display, requestor, property, type, 8, PropModeReplace, reinterpret_cast<unsigned char const*>(data->data()),
                int(data->size()));
            return true;
        }
        std::erase_if(transfers, [&](Transfer const& t) { return t.requestor == requestor && t.property == property; });
        if (transfers.size() >= max_transfers)
            return false;
        XSelectInput(display, requestor, PropertyChangeMask);
        long size = long(data->size());
        XChangeProperty(display, requestor, property, atoms->incr, 32, PropModeReplace, reinterpret_cast<unsigned char const*>(&size), 1);
        transfers.push_back(Transfer { requestor, property, type, data, 0, Clock::now() });
        return true;
    }

    void continue_transfer(Window requestor, Atom property)
    {
        auto found = std::find_if(transfers.begin(), transfers.end(), [&](Transfer const& t) { return t.requestor == requestor && t.property == property; });
        if (found == transfers.end())
            return;
        auto const left = found->data->size() - found->offset;
        auto const length = std::min(left, piece);
        XChangeProperty(display, requestor, property, found->type, 8, PropModeReplace,
            reinterpret_cast<unsigned char const*>(found->data->data() + found->offset), int(length));
        found->offset += length;
        found->last = Clock::now();
        if (length == 0) {
            // The empty piece ends the transfer.
            if (std::none_of(transfers.begin(), transfers.end(), [&](Transfer const& t) { return &t != &*found && t.requestor == requestor; }))
                XSelectInput(display, requestor, NoEventMask);
            transfers.erase(found);
        }
        XFlush(display);
    }

    void expire_transfers()
    {
        auto const now = Clock::now();
        std::erase_if(transfers, [&](Transfer const& t) {
            if (now - t.last < transfer_timeout)
                return false;
            log::debug(log_target, "Dropped a stalled clipboard transfer after {} bytes", t.offset);
            return true;
        });
    }
};

ClipboardOwner::ClipboardOwner(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

ClipboardOwner::~ClipboardOwner() = default;

bool ClipboardOwner::alive() const { return !m_impl->dead.load(); }

std::unique_ptr<ClipboardOwner> ClipboardOwner::start()
{
    auto impl = std::make_unique<Impl>();
    impl->display = open_display(&impl->lost);
    if (!impl->display)
        return nullptr;
    impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wake_fd < 0)
        return nullptr;
    Display* d = impl->display;
    impl->atoms.emplace(d);
    impl->window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, impl->window, PropertyChangeMask);
    long const max_request = XExtendedMaxRequestSize(d) > 0 ? XExtendedMaxRequestSize(d) : XMaxRequestSize(d);
    impl->piece = std::min<std::size_t>(piece_bytes, std::size_t(max_request) * 4 - 4096);
    int fixes_error = 0;
    if (XFixesQueryExtension(d, &impl->fixes_event, &fixes_error)) {
        XFixesSelectSelectionInput(d, DefaultRootWindow(d), impl->atoms->clipboard,
            XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask | XFixesSelectionClientCloseNotifyMask);
    } else {
        impl->fixes_event = -1;
    }
    XSync(d, False);
    if (impl->lost)
        return nullptr;
    auto* raw = impl.get();
    impl->thread = std::thread([raw] { raw->run(); });
    return std::unique_ptr<ClipboardOwner>(new ClipboardOwner(std::move(impl)));
}

Result<void> ClipboardOwner::publish(ClipboardContent content)
{
    std::shared_ptr<Served const> served;
    if (!content.empty()) {
        auto prepared = std::make_shared<Served>();
        if (content.text) {
            if (content.text->size() > clipboard_max_bytes)
                return err(ErrorKind::too_large, "{}", clipboard_too_large);
            // The served bytes are the one copy of the text (reads rebuild the content from them).
            if (!is_valid_utf8(*content.text))
                *content.text = utf8_lossy(*content.text);
            prepared->utf8 = std::make_shared<std::string const>(std::move(*content.text));
            content.text.reset();
        }
        if (content.image) {
            auto png = TRY(encode_png(*content.image));
            if (png.size() > clipboard_max_bytes)
                return err(ErrorKind::too_large, "{}", clipboard_too_large);
            prepared->png = std::make_shared<std::string const>(reinterpret_cast<char const*>(png.data()), png.size());
        }
        prepared->content = std::move(content);
        served = std::move(prepared);
    }
    // One publish at a time, so each reads its own outcome.
    std::lock_guard serial(m_impl->publish_mutex);
    std::unique_lock lock(m_impl->mutex);
    if (m_impl->dead)
        return err(ErrorKind::unavailable, "X server connection lost");
    auto const ticket = ++m_impl->requested;
    m_impl->pending = served;
    m_impl->wake();
    if (!m_impl->done.wait_for(lock, publish_timeout, [&] { return m_impl->published >= ticket; }))
        return err(ErrorKind::timeout, "the clipboard owner did not take the content in time");
    if (m_impl->publish_error)
        return err(ErrorKind::unavailable, "{}", *m_impl->publish_error);
    return {};
}

std::optional<ClipboardContent> ClipboardOwner::content_if_owner(unsigned long owner) const
{
    std::lock_guard lock(m_impl->mutex);
    if (!m_impl->current || owner != m_impl->window)
        return std::nullopt;
    auto content = m_impl->current->content;
    if (m_impl->current->utf8)
        content.text = *m_impl->current->utf8;
    return content;
}

bool ClipboardOwner::hand_to_manager() { return m_impl->hand_to_manager(); }

std::optional<std::int64_t> ClipboardOwner::change_count() const
{
    if (m_impl->fixes_event < 0)
        return std::nullopt;
    std::lock_guard lock(m_impl->mutex);
    return m_impl->changes;
}

} // namespace palavo::os::x11
