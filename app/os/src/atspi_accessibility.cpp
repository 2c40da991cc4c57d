// AT-SPI 2 over libdbus: the accessibility bus is asked directly, with a
// time-out on every call, so that an application that never answers costs one
// time-out and a process keeps no global accessibility state.
#include <palavo/os/accessibility.h>

#include <dbus/dbus.h>

#include <algorithm>
#include <map>
#include <utility>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include <palavo/base/env.h>
#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/utf8.h>

#include "dbus_bus.h"
#include "process_name.h"

namespace palavo::os {

namespace {

// Finds which element of a process has the keyboard focus, what kind of input field it is and
// where its caret stands. A request goes from a pid to the process's unique bus names, then down
// the accessible tree of each name until a focused element turns up; that element is what the
// role, state and caret queries take. One mutex guards the connection, the name cache and the
// remembered caret element, and it is held across the blocking calls, so concurrent queries wait
// for one another. Failures come back as an empty optional or Unobserved. The free functions at
// the end share one process-wide instance, built on first use unless another was installed.
constexpr std::string_view log_target = "palavo::accessibility";

constexpr char const* accessible_interface = "org.a11y.atspi.Accessible";
constexpr char const* text_interface = "org.a11y.atspi.Text";
constexpr char const* root_path = "/org/a11y/atspi/accessible/root";

// The walk of one application's tree looking for the focused element.
constexpr std::size_t max_walk_nodes = 2000;
// Nodes at this depth are still tested for focus; only their children are left unread.
constexpr std::size_t max_walk_depth = 20;
// Bounds how many listed names are looked at when searching for a pid, since each unique name
// among them can cost a call of its own.
constexpr std::size_t max_bus_names = 4096;
constexpr std::size_t max_path_bytes = 1024;
// For questions to the session and accessibility buses themselves; calls to an application use the
// time-out the caller passes.
constexpr std::chrono::milliseconds bus_address_timeout { 500 };

// Roles and states of the AT-SPI 2 protocol.
enum Role : std::uint32_t {
    role_combo_box = 11,
    role_password_text = 40,
    role_terminal = 60,
    role_text = 61,
    role_paragraph = 73,
    role_entry = 79,
    role_document_text = 94,
};
// Values are bit positions, not masks: state_focused tests 1 << 12, which is 4096.
enum StateBit : std::uint32_t {
    state_editable = 7,
    state_enabled = 8,
    state_focused = 12,
    state_showing = 25,
};

// Owns one reference to a libdbus message and drops it on destruction. An empty one stands for
// "could not be built" or "no usable reply", and the helpers below pass it along, so a chain of
// calls needs one check at its end.
struct Message {
    DBusMessage* message { nullptr };
    explicit Message(DBusMessage* m = nullptr)
        : message(m)
    {
    }
    // The source is left null, so the reference is dropped once.
    Message(Message&& other) noexcept
        : message(std::exchange(other.message, nullptr))
    {
    }
    Message(Message const&) = delete;
    Message& operator=(Message const&) = delete;
    Message& operator=(Message&&) = delete;
    ~Message()
    {
        if (message)
            dbus_message_unref(message);
    }
    explicit operator bool() const { return message != nullptr; }
};

// Owns a private connection. Declaring the copy operations deleted also leaves it without moves,
// so the handle stays where it was made and is replaced through reset().
struct Connection {
    DBusConnection* connection { nullptr };
    explicit Connection(DBusConnection* c = nullptr)
        : connection(c)
    {
    }
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;
    ~Connection() { reset(); }
    void reset()
    {
        if (connection) {
            // libdbus wants a private connection closed before its last reference goes; a shared
            // one must not be closed, so only connections from open_private_bus belong here.
            dbus_connection_close(connection);
            dbus_connection_unref(connection);
            connection = nullptr;
        }
    }
    explicit operator bool() const { return connection != nullptr; }
};

// A string from a peer: only well-formed names and paths of bounded length go on.
bool usable(char const* text) { return text && std::string_view(text).size() <= max_path_bytes; }

// Sends the request and blocks for its reply. A time-out, a lost connection and an error reply
// from the peer all give an empty Message, so callers cannot tell them apart and treat each as
// unanswered.
Message call(DBusConnection* connection, Message request, std::chrono::milliseconds timeout)
{
    if (!request)
        return Message();
    // Asking a service must not launch it: a name without an owner gives an error instead.
    dbus_message_set_auto_start(request.message, false);
    DBusError error;
    dbus_error_init(&error);
    // At least 1 ms is passed, because libdbus reads -1 as its own much longer default; a time-out
    // of 0 or -1 therefore becomes 1.
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, request.message, int(std::max<long long>(timeout.count(), 1)), &error);
    dbus_error_free(&error);
    return Message(reply);
}

// Builds a request to a peer's object. Names and paths come from other processes, and libdbus
// treats a malformed one as a programming error in the caller, so both are validated before the
// message is made.
Message method(std::string const& bus_name, std::string const& path, char const* interface, char const* member)
{
    if (!dbus_validate_bus_name(bus_name.c_str(), nullptr) || !dbus_validate_path(path.c_str(), nullptr))
        return Message();
    return Message(dbus_message_new_method_call(bus_name.c_str(), path.c_str(), interface, member));
}

// The environment variable wins when it is set and not empty. Otherwise a short-lived session bus
// connection asks the accessibility launcher, and is closed again on return.
std::optional<std::string> a11y_bus_address()
{
    if (auto address = env_utf8("AT_SPI_BUS_ADDRESS"); address && !address->empty())
        return address;
    Connection session(open_private_bus(std::nullopt));
    if (!session)
        return std::nullopt;
    Message reply = call(session.connection,
        Message(dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress")), bus_address_timeout);
    char const* address = nullptr;
    if (!reply || !dbus_message_get_args(reply.message, nullptr, DBUS_TYPE_STRING, &address, DBUS_TYPE_INVALID) || !address || !*address)
        return std::nullopt;
    // The pointer leads into the reply, which is released on return, so the text is copied out
    // first.
    return std::string(address);
}

// Opens `items` on a reply whose first argument is an array of `element_type`;
// false for no reply or any other first argument.
bool array_items(Message const& reply, int element_type, DBusMessageIter& items)
{
    DBusMessageIter args;
    if (!reply || !dbus_message_iter_init(reply.message, &args) || dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_ARRAY
        || dbus_message_iter_get_element_type(&args) != element_type)
        return false;
    dbus_message_iter_recurse(&args, &items);
    return true;
}

// Reads the state set as one 64-bit value, the first word of the array in the low half. Empty
// means no usable reply; an array shorter than two words is still an answer, with the absent bits
// zero.
std::optional<std::uint64_t> read_state(DBusConnection* connection, AccessibleElement const& element, std::chrono::milliseconds timeout)
{
    Message reply = call(connection, method(element.bus_name, element.path, accessible_interface, "GetState"), timeout);
    DBusMessageIter items;
    if (!array_items(reply, DBUS_TYPE_UINT32, items))
        return std::nullopt;
    std::uint64_t bits = 0;
    for (int word = 0; word < 2 && dbus_message_iter_get_arg_type(&items) == DBUS_TYPE_UINT32; ++word) {
        dbus_uint32_t value = 0;
        dbus_message_iter_get_basic(&items, &value);
        // Widened before the shift, since shifting a 32-bit value by 32 is undefined. Bit 0 of the
        // second word becomes bit 32.
        bits |= std::uint64_t(value) << (32 * word);
        dbus_message_iter_next(&items);
    }
    return bits;
}

bool has(std::uint64_t bits, StateBit bit) { return (bits >> bit) & 1u; }

std::optional<std::uint32_t> read_role(DBusConnection* connection, AccessibleElement const& element, std::chrono::milliseconds timeout)
{
    Message reply = call(connection, method(element.bus_name, element.path, accessible_interface, "GetRole"), timeout);
    dbus_uint32_t role = 0;
    if (!reply || !dbus_message_get_args(reply.message, nullptr, DBUS_TYPE_UINT32, &role, DBUS_TYPE_INVALID))
        return std::nullopt;
    return role;
}

// The children of an element, at most `room` of them; none when it did not answer.
std::optional<std::vector<AccessibleElement>> read_children(DBusConnection* connection, AccessibleElement const& element,
    std::size_t room, std::chrono::milliseconds timeout)
{
    Message reply = call(connection, method(element.bus_name, element.path, accessible_interface, "GetChildren"), timeout);
    DBusMessageIter items;
    if (!array_items(reply, DBUS_TYPE_STRUCT, items))
        return std::nullopt;
    std::vector<AccessibleElement> children;
    // Stops at `room`, so an element that reports a huge number of children cannot fill memory
    // with them. The order of the reply is kept.
    while (children.size() < room && dbus_message_iter_get_arg_type(&items) == DBUS_TYPE_STRUCT) {
        DBusMessageIter fields;
        dbus_message_iter_recurse(&items, &fields);
        char const* name = nullptr;
        char const* path = nullptr;
        if (dbus_message_iter_get_arg_type(&fields) == DBUS_TYPE_STRING) {
            dbus_message_iter_get_basic(&fields, &name);
            dbus_message_iter_next(&fields);
            if (dbus_message_iter_get_arg_type(&fields) == DBUS_TYPE_OBJECT_PATH)
                dbus_message_iter_get_basic(&fields, &path);
        }
        // An entry of another shape leaves a null pointer here and is skipped, not treated as a
        // failure. An empty name is dropped too, because elements without a bus name stand for
        // plain windows.
        if (usable(name) && usable(path) && *name)
            children.push_back({ name, path, 0 });
        dbus_message_iter_next(&items);
    }
    return children;
}

// The desktop tells which window is in front; the bus tells what inside it has the focus. The
// desktop pointer may be null, in which case no process counts as frontmost and only queries that
// are given a pid or an element can succeed.
class AtspiAccessibility final : public Accessibility {
public:
    explicit AtspiAccessibility(std::shared_ptr<Desktop> desktop)
        : m_desktop(std::move(desktop))
    {
    }

    std::optional<std::int32_t> frontmost_pid() override
    {
        auto front = m_desktop ? m_desktop->frontmost_window() : std::nullopt;
        if (!front || !front->pid || *front->pid <= 0)
            return std::nullopt;
        return front->pid;
    }

    // The desktop's name is preferred but describes only the frontmost application, so it is used
    // when that application has this pid; otherwise the name comes from the process itself.
    std::optional<std::string> app_name(std::int32_t pid) override
    {
        if (pid <= 0)
            return std::nullopt;
        if (m_desktop) {
            if (auto front = m_desktop->frontmost_window(); front && front->pid == pid)
                if (auto name = m_desktop->frontmost_app_name())
                    return name;
        }
        return detail::process_name(pid);
    }

    std::optional<AccessibleElement> focused_element(std::int32_t pid, std::chrono::milliseconds timeout) override
    {
        if (pid <= 0)
            return std::nullopt;
        {
            std::lock_guard lock(m_mutex);
            if (DBusConnection* bus = connection()) {
                // The list is a copy, so abandon() can clear the cache inside the loop.
                for (auto const& name : names_of(bus, pid)) {
                    auto walked = walk(bus, name, timeout);
                    if (walked.found)
                        return walked.found;
                    if (walked.unanswered) {
                        // The connection behind `bus` is gone after this, so the remaining names
                        // must not be asked; the window fallback below still applies.
                        abandon();
                        break;
                    }
                }
            }
        }
        // Without an accessible, the focused top-level window still tells one
        // place from another.
        auto front = m_desktop ? m_desktop->frontmost_window() : std::nullopt;
        // This element has a window but no bus name or path. It can be compared with another one,
        // but input_field_for_element reports it as Unobserved.
        if (front && front->pid == pid && front->window)
            return AccessibleElement { {}, {}, front->window };
        return std::nullopt;
    }

    // Unobserved means the element could not be asked, NotText that it answered and does not count
    // as a text field. Callers can rely on that difference.
    FocusedInputField input_field_for_element(AccessibleElement const& element, std::chrono::milliseconds timeout) override
    {
        if (element.bus_name.empty())
            return FocusedInputField::Unobserved;
        std::lock_guard lock(m_mutex);
        DBusConnection* bus = connection();
        if (!bus)
            return FocusedInputField::Unobserved;
        auto const role = read_role(bus, element, timeout);
        if (!role) {
            abandon();
            return FocusedInputField::Unobserved;
        }
        // Decided on the role alone, before the state is read, so a password field stays Secure
        // even when it is disabled or its state cannot be read.
        if (*role == role_password_text)
            return FocusedInputField::Secure;
        // A missing state reads as no bits set, so a text role without it ends as NotText.
        auto const state = read_state(bus, element, timeout).value_or(0);
        switch (*role) {
        case role_text:
        case role_entry:
        case role_combo_box:
        case role_terminal:
        case role_paragraph:
        case role_document_text:
            // The role alone is not enough: a read-only document or a paragraph of a web page has
            // a text role without being editable.
            if (has(state, state_editable) && has(state, state_enabled))
                return FocusedInputField::Text;
            break;
        default: break;
        }
        return FocusedInputField::NotText;
    }

    // Gives the lower end of the caret in screen coordinates. The pid is taken before the lock, as
    // it comes from the desktop and touches none of the guarded state.
    std::optional<ScreenPoint> caret_position(std::chrono::milliseconds timeout) override
    {
        auto const pid = frontmost_pid();
        if (!pid)
            return std::nullopt;
        std::lock_guard lock(m_mutex);
        DBusConnection* bus = connection();
        if (!bus)
            return std::nullopt;
        // The element of the last read answers most reads: one call checks
        // that it still has the focus instead of a walk of the whole tree.
        std::optional<AccessibleElement> element;
        // The pid must match as well, since an element of the previous application can otherwise
        // be taken for one of the application now in front.
        if (m_caret_element && m_caret_pid == *pid) {
            if (auto state = read_state(bus, *m_caret_element, timeout); state && has(*state, state_focused))
                element = m_caret_element;
        }
        if (!element) {
            for (auto const& name : names_of(bus, *pid)) {
                auto walked = walk(bus, name, timeout);
                if (walked.found) {
                    element = walked.found;
                    break;
                }
                if (walked.unanswered) {
                    abandon();
                    return std::nullopt;
                }
            }
        }
        // Stored also when nothing was found, which forgets an element that has lost the focus.
        m_caret_element = element;
        m_caret_pid = *pid;
        if (!element)
            return std::nullopt;
        return caret_of(bus, *element, timeout);
    }

private:
    // Three outcomes: found; neither, when the tree held no focused element within the bounds; and
    // unanswered, after which the caller must drop the connection.
    struct Walk {
        std::optional<AccessibleElement> found;
        bool unanswered { false };
    };

    // The connection to the accessibility bus, made again after it was lost.
    DBusConnection* connection()
    {
        if (m_bus && !dbus_connection_get_is_connected(m_bus.connection)) {
            m_bus.reset();
            // Unique names belong to one bus instance, and a new one may hand out the same names
            // to other processes.
            m_names.clear();
        }
        if (!m_bus) {
            auto const address = a11y_bus_address();
            if (!address)
                return nullptr;
            m_bus.reset();
            m_bus.connection = open_private_bus(*address);
            if (!m_bus)
                log::debug(log_target, "The accessibility bus did not accept a connection");
        }
        return m_bus.connection;
    }

    // After a call that was not answered: the bus keeps waiting for that
    // reply long after we stopped, and refuses further calls of a connection
    // with too many of them, so the connection is replaced.
    void abandon()
    {
        m_bus.reset();
        m_names.clear();
        m_caret_element.reset();
    }

    // The unique bus names a process holds on the accessibility bus.
    std::vector<std::string> names_of(DBusConnection* bus, std::int32_t pid)
    {
        if (auto cached = m_names.find(pid); cached != m_names.end()) {
            std::vector<std::string> alive;
            for (auto const& name : cached->second)
                if (dbus_bus_name_has_owner(bus, name.c_str(), nullptr))
                    alive.push_back(name);
            if (!alive.empty())
                return alive;
            // No cached name is alive, so the process may have exited or reconnected under a new
            // name; the full search follows.
            m_names.erase(cached);
        }
        Message reply = call(bus, Message(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "ListNames")),
            bus_address_timeout);
        char** names = nullptr;
        int count = 0;
        std::vector<std::string> owned;
        if (!reply || !dbus_message_get_args(reply.message, nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &names, &count, DBUS_TYPE_INVALID))
            return owned;
        // Our own connection never answers itself while it waits for a reply.
        char const* self = dbus_bus_get_unique_name(bus);
        for (int i = 0; i < count && std::size_t(i) < max_bus_names; ++i) {
            // Unique names start with a colon. Well-known names are aliases of connections already
            // listed that way and would only bring duplicates.
            if (!names[i] || names[i][0] != ':' || (self && std::string_view(names[i]) == self))
                continue;
            // libdbus takes the address of a string pointer for a string argument, hence the local
            // variable.
            char const* name = names[i];
            Message ask(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetConnectionUnixProcessID"));
            if (!ask || !dbus_message_append_args(ask.message, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID))
                continue;
            Message answer = call(bus, std::move(ask), bus_address_timeout);
            dbus_uint32_t owner = 0;
            if (answer && dbus_message_get_args(answer.message, nullptr, DBUS_TYPE_UINT32, &owner, DBUS_TYPE_INVALID)
                && owner == std::uint32_t(pid))
                owned.push_back(name);
        }
        dbus_free_string_array(names);
        // An empty result is not cached, so a process that joins the bus later is found by a later
        // query.
        if (!owned.empty())
            m_names[pid] = owned;
        // Keeps pids of ended processes from piling up. Dropping everything only costs new
        // searches, and `owned` is a separate copy.
        if (m_names.size() > 64)
            m_names.clear();
        return owned;
    }

    // Depth first through the showing part of an application's tree to the
    // element with the focused state; bounded in nodes and depth. A call that
    // is not answered ends the walk: the application is busy or hung.
    Walk walk(DBusConnection* bus, std::string const& name, std::chrono::milliseconds timeout)
    {
        Walk result;
        struct Node {
            AccessibleElement element;
            std::size_t depth;
        };
        std::vector<Node> stack { { { name, root_path, 0 }, 0 } };
        std::size_t visited = 0;
        while (!stack.empty() && visited < max_walk_nodes) {
            Node node = std::move(stack.back());
            stack.pop_back();
            ++visited;
            std::uint64_t state = 0;
            // The root stands for the application itself, so its state is not read and it can
            // neither match nor be pruned.
            if (node.depth > 0) {
                auto read = read_state(bus, node.element, timeout);
                if (!read) {
                    result.unanswered = true;
                    return result;
                }
                state = *read;
                // Tested before the showing state and the depth limit, so a focused element counts
                // even when it is not marked as showing.
                if (has(state, state_focused)) {
                    result.found = node.element;
                    return result;
                }
                if (!has(state, state_showing) || node.depth >= max_walk_depth)
                    continue;
            }
            auto children = read_children(bus, node.element, max_walk_nodes - visited, timeout);
            if (!children) {
                result.unanswered = true;
                return result;
            }
            // Children of another connection (an embedded process) are not this application's.
            for (auto it = children->rbegin(); it != children->rend(); ++it)
                if (it->bus_name == name)
                    stack.push_back({ std::move(*it), node.depth + 1 });
        }
        return result;
    }

    // Asks for the caret's character offset, then for the box of the character there. The point
    // returned is at the bottom of that box, at its left edge for the character after the caret.
    std::optional<ScreenPoint> caret_of(DBusConnection* bus, AccessibleElement const& element, std::chrono::milliseconds timeout)
    {
        Message get = method(element.bus_name, element.path, DBUS_INTERFACE_PROPERTIES, "Get");
        char const* interface = text_interface;
        char const* property = "CaretOffset";
        if (!get || !dbus_message_append_args(get.message, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID))
            return std::nullopt;
        Message reply = call(bus, std::move(get), timeout);
        DBusMessageIter args;
        DBusMessageIter variant;
        if (!reply || !dbus_message_iter_init(reply.message, &args) || dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_VARIANT)
            return std::nullopt;
        dbus_message_iter_recurse(&args, &variant);
        if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_INT32)
            return std::nullopt;
        dbus_int32_t offset = 0;
        dbus_message_iter_get_basic(&variant, &offset);
        // A negative offset means there is no caret to locate.
        if (offset < 0)
            return std::nullopt;
        // At the end of the text there is no character: the one before it
        // gives the line, and the caret stands at its right edge.
        for (dbus_int32_t at : { offset, offset - 1 }) {
            if (at < 0)
                break;
            Message extents = method(element.bus_name, element.path, text_interface, "GetCharacterExtents");
            dbus_uint32_t screen = 0;
            if (!extents || !dbus_message_append_args(extents.message, DBUS_TYPE_INT32, &at, DBUS_TYPE_UINT32, &screen, DBUS_TYPE_INVALID))
                return std::nullopt;
            Message box = call(bus, std::move(extents), timeout);
            dbus_int32_t x = 0;
            dbus_int32_t y = 0;
            dbus_int32_t w = 0;
            dbus_int32_t h = 0;
            if (!box
                || !dbus_message_get_args(box.message, nullptr, DBUS_TYPE_INT32, &x, DBUS_TYPE_INT32, &y, DBUS_TYPE_INT32, &w, DBUS_TYPE_INT32, &h,
                    DBUS_TYPE_INVALID))
                return std::nullopt;
            // Height decides whether there was a character; a box without height moves on to the
            // second try.
            if (h > 0)
                return ScreenPoint { double(at == offset ? x : x + w), double(y) + double(h) };
        }
        return std::nullopt;
    }

    std::shared_ptr<Desktop> m_desktop;
    std::mutex m_mutex;
    Connection m_bus;
    std::map<std::int32_t, std::vector<std::string>> m_names;
    // Only a hint from the last caret query, confirmed by a state read before it is used again.
    std::optional<AccessibleElement> m_caret_element;
    std::int32_t m_caret_pid { 0 };
};

std::mutex g_shared_mutex;
std::shared_ptr<Accessibility> g_shared;

} // namespace

// Takes the frontmost process, its focused element and that element's kind in turn; a step that
// finds nothing ends in Unobserved, never in NotText.
FocusedInputField focused_input_field(Accessibility& accessibility)
{
    auto const pid = accessibility.frontmost_pid();
    if (!pid || *pid <= 0)
        return FocusedInputField::Unobserved;
    auto const element = accessibility.focused_element(*pid, focus_call_timeout);
    if (!element)
        return FocusedInputField::Unobserved;
    return accessibility.input_field_for_element(*element, focus_call_timeout);
}

// The temporary pointer lives until the call returns, so the instance survives even if another
// thread installs a replacement meanwhile.
FocusedInputField focused_input_field() { return focused_input_field(*shared_accessibility()); }

std::shared_ptr<Accessibility> make_atspi_accessibility(std::shared_ptr<Desktop> desktop)
{
    return std::make_shared<AtspiAccessibility>(std::move(desktop));
}

// Creation happens under the lock, so concurrent first callers get the same instance. The mutex is
// not recursive: nothing called while building it may come back here.
std::shared_ptr<Accessibility> shared_accessibility()
{
    std::lock_guard lock(g_shared_mutex);
    if (!g_shared)
        g_shared = make_atspi_accessibility(shared_desktop());
    return g_shared;
}

// Later callers get this instance, while those already holding the earlier one keep it alive.
// Installing a null pointer makes the next shared_accessibility() build the default again.
void install_shared_accessibility(std::shared_ptr<Accessibility> accessibility)
{
    std::lock_guard lock(g_shared_mutex);
    g_shared = std::move(accessibility);
}

} // namespace palavo::os
