// The notification service of a desktop test.
#pragma once

#include <dbus/dbus.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace palavo::os {

// The notification service of a test: owns org.freedesktop.Notifications on
// the private bus and reads the calls made to it.
class RecordingService {
public:
    explicit RecordingService(std::string const& address)
    {
        DBusError error;
        dbus_error_init(&error);
        m_connection = dbus_connection_open_private(address.c_str(), &error);
        if (m_connection && dbus_bus_register(m_connection, &error))
            m_owned = dbus_bus_request_name(m_connection, "org.freedesktop.Notifications", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error)
                == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
        dbus_error_free(&error);
    }
    ~RecordingService()
    {
        if (m_connection) {
            dbus_connection_close(m_connection);
            dbus_connection_unref(m_connection);
        }
    }
    bool owned() const { return m_owned; }

    struct Call {
        std::string app, icon, title, body;
        std::uint32_t replaces;
        std::int32_t timeout;
        bool no_reply;
    };
    // The next Notify call, waiting at most 20 s.
    std::optional<Call> next()
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            dbus_connection_read_write(m_connection, 100);
            while (DBusMessage* message = dbus_connection_pop_message(m_connection))
                if (auto call = take(message))
                    return call;
        }
        return std::nullopt;
    }
    // Every Notify call that arrives within `wait`.
    std::vector<Call> drain(std::chrono::milliseconds wait)
    {
        std::vector<Call> calls;
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            dbus_connection_read_write(m_connection, 50);
            while (DBusMessage* message = dbus_connection_pop_message(m_connection))
                if (auto call = take(message))
                    calls.push_back(std::move(*call));
        }
        return calls;
    }

private:
    // The Notify call `message` holds, if it is one; the message is released.
    static std::optional<Call> take(DBusMessage* message)
    {
        std::optional<Call> call;
        if (dbus_message_is_method_call(message, "org.freedesktop.Notifications", "Notify")) {
            char const *app, *icon, *title, *body;
            dbus_uint32_t replaces = 9;
            dbus_int32_t timeout = 0;
            DBusMessageIter args;
            dbus_message_iter_init(message, &args);
            dbus_message_iter_get_basic(&args, &app);
            dbus_message_iter_next(&args);
            dbus_message_iter_get_basic(&args, &replaces);
            dbus_message_iter_next(&args);
            dbus_message_iter_get_basic(&args, &icon);
            dbus_message_iter_next(&args);
            dbus_message_iter_get_basic(&args, &title);
            dbus_message_iter_next(&args);
            dbus_message_iter_get_basic(&args, &body);
            dbus_message_iter_next(&args);
            dbus_message_iter_next(&args);
            dbus_message_iter_next(&args);
            dbus_message_iter_get_basic(&args, &timeout);
            EXPECT_STREQ(dbus_message_get_signature(message), "susssasa{sv}i");
            call = Call { app, icon, title, body, replaces, timeout, bool(dbus_message_get_no_reply(message)) };
        }
        dbus_message_unref(message);
        return call;
    }

    DBusConnection* m_connection { nullptr };
    bool m_owned { false };
};

} // namespace palavo::os
