// What kind of input field has the keyboard focus.
#pragma once

#include <cstdint>

namespace palavo::os {

enum class FocusedInputField : std::uint8_t { Text, Secure, NotText, Unobserved };

} // namespace palavo::os
