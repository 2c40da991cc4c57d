#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace palavo {

// Names the calling thread. Linux keeps 15 bytes of a thread name; the full
// name stays in our own per-thread record for logs and panic reports.
void set_current_thread_name(std::string_view name);
// The full name given by set_current_thread_name, else the kernel's name, else nothing.
std::optional<std::string> current_thread_name();
// The kernel thread id.
long current_thread_id();

} // namespace palavo
