// What has the keyboard focus: the frontmost process, its focused accessible
// element and the kind of input field that element is, and the text caret.
//
// One abstract class so that the badge, the stop-paste target and the
// delivery route run the same over AT-SPI and over a scripted fake:
//
//   auto a11y = palavo::os::shared_accessibility();
//   auto field = palavo::os::focused_input_field(*a11y);   // Text, Secure, …
//
// Contracts every implementation keeps: each call into another application is
// bounded by the time-out it is given (an application that never answers
// costs that long, not more), the walk of an application's tree is bounded in
// nodes and depth, and calls may come from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <palavo/os/desktop.h>
#include <palavo/os/focused_input_field.h>

namespace palavo::os {

// An accessible object: its bus name and object path on the accessibility
// bus; without an accessibility service, the focused top-level window alone.
struct AccessibleElement {
    std::string bus_name;
    std::string path;
    std::uint64_t window { 0 };
    bool operator==(AccessibleElement const&) const = default;
};

// A point on screen, top-left origin, in pixels.
struct ScreenPoint {
    double x { 0 };
    double y { 0 };
    bool operator==(ScreenPoint const&) const = default;
};

// Time-outs of one call into an application.
inline constexpr std::chrono::milliseconds capture_call_timeout { 50 };
inline constexpr std::chrono::milliseconds focus_call_timeout { 100 };

class Accessibility {
public:
    virtual ~Accessibility() = default;

    // The process of the frontmost application; none when unknown.
    virtual std::optional<std::int32_t> frontmost_pid() = 0;
    // The application name of a process as the desktop shows it.
    virtual std::optional<std::string> app_name(std::int32_t pid) = 0;
    // The focused element of process `pid`; none when nothing of it is
    // focused or it did not answer within `timeout` a call.
    virtual std::optional<AccessibleElement> focused_element(std::int32_t pid, std::chrono::milliseconds timeout) = 0;
    // The kind of field an element is. An element the accessibility service
    // does not know (a bare window) is Unobserved.
    virtual FocusedInputField input_field_for_element(AccessibleElement const& element, std::chrono::milliseconds timeout) = 0;
    // The focused text caret on screen (top-left origin); none when no
    // focused element offers one.
    virtual std::optional<ScreenPoint> caret_position(std::chrono::milliseconds timeout) = 0;
};

// The kind of field that has the keyboard focus in the frontmost application:
// Unobserved when nothing is focused or no accessibility service answers.
// Linux has no secure event input, so only a password field reads Secure.
FocusedInputField focused_input_field(Accessibility& accessibility);
// Through the process-wide accessibility.
FocusedInputField focused_input_field();

// AT-SPI 2 over the accessibility bus (AT_SPI_BUS_ADDRESS, else the address
// org.a11y.Bus gives on the session bus), with the X11 desktop for the
// frontmost window. Creating it never fails: without a bus every element
// query answers none.
std::shared_ptr<Accessibility> make_atspi_accessibility(std::shared_ptr<Desktop> desktop);

// The process-wide accessibility, the AT-SPI one over `shared_desktop()` made
// on first use unless one was installed before.
std::shared_ptr<Accessibility> shared_accessibility();
void install_shared_accessibility(std::shared_ptr<Accessibility> accessibility);

} // namespace palavo::os
