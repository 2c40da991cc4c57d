/*
 * Holds the level in one atomic byte, so threads can set and read it without a lock; range
 * checking is left to the reader.
 */
#include <palavo/thermal/thermal.h>

#include <atomic>

namespace palavo::thermal {

namespace {
std::atomic<unsigned char> g_level { 0 };
}

void set_process_thermal_level(ThermalLevel level) { g_level.store((unsigned char)level); }
void set_process_thermal_level_raw(unsigned char value) { g_level.store(value); }

ThermalLevel current_process_thermal_level()
{
    auto value = g_level.load();
    return value > 3 ? ThermalLevel::Nominal : ThermalLevel(value);
}

} // namespace palavo::thermal
