// Keys this process presses itself (the copy and paste shortcuts on X11) and
// that must not read as the user's: the hotkey listener would otherwise see a
// Ctrl going down in the middle of a held Fn, end the hold and start it again,
// and the take's own selection copy would repeat for as long as Fn is held.
#pragma once

#include <cstdint>

namespace palavo {

// Notes that this process is about to send one press or release of an X key code.
void expect_synthetic_key(std::uint32_t keycode, bool press);

// True, once, for a key event noted above in the last two seconds.
bool take_synthetic_key(std::uint32_t keycode, bool press);

} // namespace palavo
