// The macOS key codes of the digits, which the hotkey inputs speak in.
#pragma once

#include <cstdint>

namespace palavo::hotkeys {

// Indexed by the digit: the row above the letters, then the keypad.
inline constexpr std::int64_t digit_row_keycodes[10] = { 29, 18, 19, 20, 21, 23, 22, 26, 28, 25 };
inline constexpr std::int64_t digit_keypad_keycodes[10] = { 82, 83, 84, 85, 86, 87, 88, 89, 91, 92 };

} // namespace palavo::hotkeys
