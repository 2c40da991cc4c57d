// The process-wide thermal level, written by the thermal observer.
#pragma once

namespace palavo::thermal {

enum class ThermalLevel : unsigned char { Nominal = 0, Fair = 1, Serious = 2, Critical = 3 };

void set_process_thermal_level(ThermalLevel level);
// A stored value outside the known levels reads as Nominal.
ThermalLevel current_process_thermal_level();
// For tests and decoding: stores a raw byte.
void set_process_thermal_level_raw(unsigned char value);

} // namespace palavo::thermal
