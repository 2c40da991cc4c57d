/*
 * Each step writes the process-wide level and reads it back, so the raw 7 stays stored after the
 * test.
 */
#include <palavo/thermal/thermal.h>

#include <gtest/gtest.h>

using namespace palavo::thermal;

TEST(Thermal, UnknownStoredValueReadsNominal)
{
    set_process_thermal_level(ThermalLevel::Serious);
    EXPECT_EQ(current_process_thermal_level(), ThermalLevel::Serious);
    set_process_thermal_level_raw(7);
    EXPECT_EQ(current_process_thermal_level(), ThermalLevel::Nominal);
}
