// Private libdbus connections of the desktop layer.
#pragma once

#include <dbus/dbus.h>

#include <optional>
#include <string>

namespace palavo::os {

// A private connection to `address`, else to DBUS_SESSION_BUS_ADDRESS as it
// is now (never an autolaunched bus); registered, and a lost bus never exits
// the process. None when there is no address or it does not answer.
DBusConnection* open_private_bus(std::optional<std::string> const& address);

} // namespace palavo::os
