// The awaitable receive of the delivery bus is the IPC broadcast's own.
#pragma once

#include <palavo/ipc/awaitable_receive.h>

namespace palavo::agent_delivery {

using ipc::receive;

} // namespace palavo::agent_delivery
