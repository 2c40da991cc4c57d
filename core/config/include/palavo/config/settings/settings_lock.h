// The process-wide settings I/O lock: every read-modify-write of settings.json
// in this process holds it (after the app-data gate, never before).
#pragma once

#include <mutex>

namespace palavo::config {

std::unique_lock<std::mutex> settings_io_lock();

} // namespace palavo::config
