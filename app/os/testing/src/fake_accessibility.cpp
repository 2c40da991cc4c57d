#include <palavo/os/testing/fake_accessibility.h>

namespace palavo::os::testing {

namespace {
std::string key(AccessibleElement const& e) { return e.bus_name + '\n' + e.path + '\n' + std::to_string(e.window); }
} // namespace

AccessibleElement element(std::string path) { return AccessibleElement { ":1.7", std::move(path), 0 }; }

void FakeAccessibility::set_frontmost(std::optional<std::int32_t> pid)
{
    std::lock_guard lock(m_mutex);
    m_front = pid;
}

void FakeAccessibility::set_app(std::int32_t pid, std::string name)
{
    std::lock_guard lock(m_mutex);
    m_names[pid] = std::move(name);
}

void FakeAccessibility::set_focus(std::int32_t pid, std::optional<AccessibleElement> focused, FocusedInputField field)
{
    std::lock_guard lock(m_mutex);
    if (!focused) {
        m_focus.erase(pid);
        return;
    }
    m_fields[key(*focused)] = field;
    m_focus[pid] = std::move(*focused);
}

void FakeAccessibility::set_caret(std::optional<ScreenPoint> caret)
{
    std::lock_guard lock(m_mutex);
    m_caret = caret;
}

void FakeAccessibility::on_frontmost_read(std::function<void(std::size_t)> hook)
{
    std::lock_guard lock(m_mutex);
    m_hook = std::move(hook);
}

std::size_t FakeAccessibility::frontmost_reads() const
{
    std::lock_guard lock(m_mutex);
    return m_reads;
}

std::optional<std::int32_t> FakeAccessibility::frontmost_pid()
{
    std::function<void(std::size_t)> hook;
    std::size_t reads = 0;
    {
        std::lock_guard lock(m_mutex);
        hook = m_hook;
        reads = ++m_reads;
    }
    if (hook)
        hook(reads);
    std::lock_guard lock(m_mutex);
    return m_front;
}

std::optional<std::string> FakeAccessibility::app_name(std::int32_t pid)
{
    std::lock_guard lock(m_mutex);
    auto it = m_names.find(pid);
    if (it == m_names.end())
        return std::nullopt;
    return it->second;
}

std::optional<AccessibleElement> FakeAccessibility::focused_element(std::int32_t pid, std::chrono::milliseconds)
{
    std::lock_guard lock(m_mutex);
    auto it = m_focus.find(pid);
    if (it == m_focus.end())
        return std::nullopt;
    return it->second;
}

FocusedInputField FakeAccessibility::input_field_for_element(AccessibleElement const& e, std::chrono::milliseconds)
{
    std::lock_guard lock(m_mutex);
    auto it = m_fields.find(key(e));
    return it == m_fields.end() ? FocusedInputField::Unobserved : it->second;
}

std::optional<ScreenPoint> FakeAccessibility::caret_position(std::chrono::milliseconds)
{
    std::lock_guard lock(m_mutex);
    return m_caret;
}

} // namespace palavo::os::testing
