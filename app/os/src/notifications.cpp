#include <palavo/os/notifications.h>

#include "dbus_bus.h"

#include <dbus/dbus.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <palavo/base/env.h>
#include <palavo/base/log.h>
#include <palavo/base/utf8.h>

namespace palavo::os {

namespace {

constexpr std::string_view log_target = "palavo::notifications";

// A title or body as the bus accepts it: well-formed UTF-8 without NUL (the
// bus drops the whole connection over an invalid string).
std::string bus_text(std::string_view text)
{
    if (text.find('\0') != std::string_view::npos)
        return {};
    return utf8_lossy(text);
}

struct DbusError {
    DBusError error;
    DbusError() { dbus_error_init(&error); }
    ~DbusError() { dbus_error_free(&error); }
};

} // namespace

DBusConnection* open_private_bus(std::optional<std::string> const& address)
{
    dbus_threads_init_default();
    // The session bus address is read here each time (libdbus keeps the
    // first one it saw for the whole process); without one there is no bus,
    // never an autolaunched one.
    auto const where = address ? address : env_utf8("DBUS_SESSION_BUS_ADDRESS");
    if (!where || where->empty())
        return nullptr;
    DbusError error;
    DBusConnection* connection = dbus_connection_open_private(where->c_str(), &error.error);
    if (connection && !dbus_bus_register(connection, &error.error)) {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
        connection = nullptr;
    }
    if (connection)
        dbus_connection_set_exit_on_disconnect(connection, false);
    return connection;
}

struct NotificationCenter::State {
    std::mutex mutex;
    DBusConnection* connection { nullptr };
};

NotificationCenter::NotificationCenter(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}

NotificationCenter::~NotificationCenter()
{
    if (m_state && m_state->connection) {
        dbus_connection_close(m_state->connection);
        dbus_connection_unref(m_state->connection);
    }
}

std::shared_ptr<NotificationCenter> NotificationCenter::connect(std::optional<std::string> address)
{
    DBusConnection* connection = open_private_bus(address);
    if (!connection)
        return nullptr;
    auto state = std::make_unique<State>();
    state->connection = connection;
    return std::shared_ptr<NotificationCenter>(new NotificationCenter(std::move(state)));
}

bool NotificationCenter::post(std::string_view title, std::string_view body)
{
    DBusMessage* message = dbus_message_new_method_call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify");
    if (!message)
        return false;
    // Neither a reply nor a service start is awaited: a silent service costs nothing.
    dbus_message_set_no_reply(message, true);
    dbus_message_set_auto_start(message, false);
    std::string const app = "Palavo";
    std::string const icon;
    std::string const summary = bus_text(title);
    std::string const text = bus_text(body);
    char const* app_ptr = app.c_str();
    char const* icon_ptr = icon.c_str();
    char const* summary_ptr = summary.c_str();
    char const* body_ptr = text.c_str();
    // Replaces no earlier toast: two in one millisecond both show.
    dbus_uint32_t replaces = 0;
    dbus_int32_t timeout = -1;
    DBusMessageIter args;
    DBusMessageIter actions;
    DBusMessageIter hints;
    dbus_message_iter_init_append(message, &args);
    bool ok = dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &app_ptr)
        && dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &replaces)
        && dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &icon_ptr)
        && dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &summary_ptr)
        && dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &body_ptr)
        && dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "s", &actions)
        && dbus_message_iter_close_container(&args, &actions)
        && dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &hints)
        && dbus_message_iter_close_container(&args, &hints)
        && dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &timeout);
    if (ok) {
        std::lock_guard lock(m_state->mutex);
        ok = dbus_connection_send(m_state->connection, message, nullptr);
        if (ok) {
            dbus_connection_flush(m_state->connection);
            // Nothing here waits for messages; drop what arrived (a bounded few).
            for (int i = 0; i < 64 && dbus_connection_read_write(m_state->connection, 0); ++i) {
                DBusMessage* incoming = dbus_connection_pop_message(m_state->connection);
                if (!incoming)
                    break;
                dbus_message_unref(incoming);
            }
        }
    }
    dbus_message_unref(message);
    return ok;
}

std::shared_ptr<NotificationCenter> notification_center()
{
    static std::shared_ptr<NotificationCenter> const center = NotificationCenter::connect();
    return center;
}

void notify_through(NotificationCenter* center, std::string_view title, std::string_view body)
{
    if (!center) {
        log::warn(log_target, "Notification skipped (no app bundle): {} \xE2\x80\x94 {}", title, body);
        return;
    }
    if (!center->post(title, body))
        log::debug(log_target, "Notification could not be queued on the session bus");
}

void notify(std::string_view title, std::string_view body) { notify_through(notification_center().get(), title, body); }

bool accessibility_bus_answers(std::chrono::milliseconds timeout)
{
    DBusConnection* connection = open_private_bus(std::nullopt);
    if (!connection)
        return false;
    bool answered = false;
    if (DBusMessage* call = dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress")) {
        DbusError error;
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, call, int(timeout.count()), &error.error);
        if (reply) {
            char const* address = nullptr;
            answered = dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &address, DBUS_TYPE_INVALID) && address && *address;
            dbus_message_unref(reply);
        }
        dbus_message_unref(call);
    }
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    return answered;
}

} // namespace palavo::os
