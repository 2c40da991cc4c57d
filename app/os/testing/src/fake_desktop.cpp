#include <palavo/os/testing/fake_desktop.h>

#include <palavo/base/text.h>

namespace palavo::os::testing {

FakeDesktop::FakeDesktop()
    : m_now(DesktopClock::time_point {} + std::chrono::hours(1))
{
}

void FakeDesktop::set_clipboard(ClipboardContent content)
{
    std::lock_guard lock(m_mutex);
    m_clipboard = std::move(content);
    ++m_change_count;
}

void FakeDesktop::set_change_count_available(bool available) { set_locked(m_change_count_available, available); }

void FakeDesktop::fail_clipboard_reads(std::optional<std::string> message) { set_locked(m_read_failure, std::move(message)); }

void FakeDesktop::fail_clipboard_writes(std::optional<std::string> message) { set_locked(m_write_failure, std::move(message)); }

void FakeDesktop::fail_key_posting(std::optional<std::string> message) { set_locked(m_key_failure, std::move(message)); }

void FakeDesktop::on_copy(std::optional<ClipboardContent> copied) { set_locked(m_copy, std::move(copied)); }

void FakeDesktop::set_frontmost(std::optional<std::string> name) { set_locked(m_frontmost, std::move(name)); }

void FakeDesktop::set_running_apps(std::vector<std::string> names) { set_locked(m_running, std::move(names)); }

void FakeDesktop::refuse_activation(bool refuse) { set_locked(m_refuse_activation, refuse); }

void FakeDesktop::set_selected_text(std::optional<std::string> text, std::optional<std::uint64_t> length)
{
    std::lock_guard lock(m_mutex);
    m_selected = std::move(text);
    m_selected_length = length;
}

void FakeDesktop::set_permission(Permission permission, PermissionStatus status)
{
    std::lock_guard lock(m_mutex);
    m_permissions[permission] = status;
}

void FakeDesktop::set_screen(std::optional<ScreenImage> screen) { set_locked(m_screen, std::move(screen)); }

void FakeDesktop::set_frontmost_capture(std::optional<ScreenImage> window) { set_locked(m_frontmost_capture, std::move(window)); }

std::vector<Permission> FakeDesktop::permission_requests() const { return read_locked(m_permission_requests); }

void FakeDesktop::request_permission(Permission permission)
{
    std::lock_guard lock(m_mutex);
    m_permission_requests.push_back(permission);
}

Result<ScreenImage> FakeDesktop::capture_screen(CaptureRegion region)
{
    std::lock_guard lock(m_mutex);
    if (region == CaptureRegion::frontmost) {
        if (!m_frontmost_capture)
            return err(ErrorKind::not_found, "no window in front");
        return *m_frontmost_capture;
    }
    if (!m_screen)
        return err(ErrorKind::unavailable, "no screen");
    return *m_screen;
}

void FakeDesktop::advance(DesktopClock::duration duration)
{
    std::lock_guard lock(m_mutex);
    m_now += duration;
}

ClipboardContent FakeDesktop::clipboard() const { return read_locked(m_clipboard); }

std::vector<PostedKey> FakeDesktop::posted_keys() const { return read_locked(m_keys); }

std::vector<std::string> FakeDesktop::activations() const { return read_locked(m_activations); }

std::vector<std::pair<std::string, std::string>> FakeDesktop::notifications() const { return read_locked(m_notifications); }

std::size_t FakeDesktop::clipboard_writes() const { return read_locked(m_writes); }

bool FakeDesktop::wait_for_clipboard_writes(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_writes >= count; });
}

Result<std::optional<std::string>> FakeDesktop::clipboard_text() { return read_clipboard(m_clipboard.text); }

Result<std::optional<RgbaImage>> FakeDesktop::clipboard_image() { return read_clipboard(m_clipboard.image); }

Result<void> FakeDesktop::write_clipboard(ClipboardContent const& content)
{
    std::lock_guard lock(m_mutex);
    if (m_write_failure)
        return err(ErrorKind::unavailable, "{}", *m_write_failure);
    m_clipboard = content;
    ++m_change_count;
    ++m_writes;
    m_changed.notify_all();
    return {};
}

std::optional<std::int64_t> FakeDesktop::clipboard_change_count()
{
    std::lock_guard lock(m_mutex);
    if (!m_change_count_available)
        return std::nullopt;
    return m_change_count;
}

Result<void> FakeDesktop::post_shortcut_key(std::uint16_t key_code, bool down, bool shift)
{
    std::lock_guard lock(m_mutex);
    if (m_key_failure)
        return err(ErrorKind::permission_denied, "{}", *m_key_failure);
    m_keys.push_back({ key_code, down, shift });
    if (key_code == key_code_c && down && m_copy) {
        m_clipboard = *m_copy;
        ++m_change_count;
    }
    return {};
}

PastePreflight FakeDesktop::synthetic_paste_preflight()
{
    std::lock_guard lock(m_mutex);
    return { !m_key_failure, true };
}

std::optional<std::string> FakeDesktop::frontmost_app_name() { return read_locked(m_frontmost); }

bool FakeDesktop::activate_app(std::string_view name)
{
    std::lock_guard lock(m_mutex);
    m_activations.emplace_back(name);
    for (auto const& running : m_running) {
        if (iequals_ascii(trim(running), trim(name))) {
            if (m_refuse_activation)
                return false;
            m_frontmost = running;
            return true;
        }
    }
    return false;
}

std::optional<std::string> FakeDesktop::selected_text() { return read_locked(m_selected); }

std::optional<std::uint64_t> FakeDesktop::selected_text_length() { return read_locked(m_selected_length); }

PermissionStatus FakeDesktop::check_permission(Permission permission)
{
    std::lock_guard lock(m_mutex);
    auto found = m_permissions.find(permission);
    return found == m_permissions.end() ? PermissionStatus::Granted : found->second;
}

void FakeDesktop::notify(std::string_view title, std::string_view body)
{
    std::lock_guard lock(m_mutex);
    m_notifications.emplace_back(title, body);
}

DesktopClock::time_point FakeDesktop::now() { return read_locked(m_now); }

void FakeDesktop::sleep_for(DesktopClock::duration duration)
{
    std::lock_guard lock(m_mutex);
    m_now += duration;
}

} // namespace palavo::os::testing
