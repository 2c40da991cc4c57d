// A scripted accessibility service for tests: which process is in front,
// what each process has focused, the kind of every element, the caret.
//
//   auto a11y = std::make_shared<FakeAccessibility>();
//   a11y->set_app(42, "TextEdit");
//   a11y->set_frontmost(42);
//   a11y->set_focus(42, element("body"), FocusedInputField::Text);
#pragma once

#include <functional>
#include <map>
#include <mutex>

#include <palavo/os/accessibility.h>

namespace palavo::os::testing {

// An element of the fake's one bus connection.
AccessibleElement element(std::string path);

class FakeAccessibility : public Accessibility {
public:
    void set_frontmost(std::optional<std::int32_t> pid);
    void set_app(std::int32_t pid, std::string name);
    // What `pid` has focused, and that element's kind.
    void set_focus(std::int32_t pid, std::optional<AccessibleElement> focused, FocusedInputField field = FocusedInputField::Text);
    void set_caret(std::optional<ScreenPoint> caret);
    // Runs at every frontmost read with the number of reads so far (from 1),
    // outside the fake's lock: a test moves the focus between two checks.
    void on_frontmost_read(std::function<void(std::size_t)> hook);
    std::size_t frontmost_reads() const;

    std::optional<std::int32_t> frontmost_pid() override;
    std::optional<std::string> app_name(std::int32_t pid) override;
    std::optional<AccessibleElement> focused_element(std::int32_t pid, std::chrono::milliseconds timeout) override;
    FocusedInputField input_field_for_element(AccessibleElement const& element, std::chrono::milliseconds timeout) override;
    std::optional<ScreenPoint> caret_position(std::chrono::milliseconds timeout) override;

private:
    mutable std::mutex m_mutex;
    std::optional<std::int32_t> m_front;
    std::map<std::int32_t, std::string> m_names;
    std::map<std::int32_t, AccessibleElement> m_focus;
    std::map<std::string, FocusedInputField> m_fields;
    std::optional<ScreenPoint> m_caret;
    std::function<void(std::size_t)> m_hook;
    std::size_t m_reads { 0 };
};

} // namespace palavo::os::testing
