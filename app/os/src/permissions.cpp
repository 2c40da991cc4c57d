#include <palavo/os/permissions.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <palavo/apple_stt/bridge_process.h>
#include <palavo/base/enum_names.h>
#include <palavo/base/log.h>
#include <palavo/os/notifications.h>

namespace palavo::os {

namespace {

constexpr std::string_view log_target = "palavo::permissions";

std::string debug_status(PermissionStatus status) { return std::string(permission_status_name(status)); }

// An ALSA capture node: "pcmC{card}D{device}c".
bool is_capture_node(std::string_view name)
{
    return name.size() > 6 && name.starts_with("pcmC") && name.back() == 'c';
}

MicrophoneAnswer::Wait wait_answer(PermissionProvider& provider, MicrophoneAnswer::Shared& shared, DesktopClock::time_point until,
    bool& value)
{
    std::unique_lock lock(shared.mutex);
    for (;;) {
        if (shared.answer) {
            value = *shared.answer;
            shared.answer.reset();
            return MicrophoneAnswer::Wait::answered;
        }
        if (shared.closed)
            return MicrophoneAnswer::Wait::closed;
        if (provider.now() >= until)
            return MicrophoneAnswer::Wait::timed_out;
        provider.wait_until(lock, shared.changed, until);
    }
}

} // namespace

std::string_view permission_status_name(PermissionStatus status)
{
    static constexpr std::string_view names[] = { "Granted", "Denied", "NotDetermined" };
    return enum_name(names, status, "NotDetermined");
}

PermissionStatus check_accessibility(Desktop& desktop) { return desktop.check_permission(Permission::accessibility); }
PermissionStatus check_input_monitoring(Desktop& desktop) { return desktop.check_permission(Permission::input_monitoring); }
PermissionStatus check_screen_recording(Desktop& desktop)
{
    // Not granted reads as "not asked yet", never as a refusal.
    auto status = desktop.check_permission(Permission::screen_recording);
    return status == PermissionStatus::Granted ? status : PermissionStatus::NotDetermined;
}
PermissionStatus check_microphone(Desktop& desktop) { return desktop.check_permission(Permission::microphone); }
PermissionStatus check_speech_recognition(Desktop& desktop) { return desktop.check_permission(Permission::speech_recognition); }

PermissionStatus microphone_status_at(std::filesystem::path const& snd_dir)
{
    int dir_fd = ::open(snd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0)
        return PermissionStatus::Granted;
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
        ::close(dir_fd);
        return PermissionStatus::Granted;
    }
    int nodes = 0;
    int refused = 0;
    // A bounded walk: a sound directory never holds thousands of entries.
    for (int seen = 0; seen < 4096; ++seen) {
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (!entry)
            break;
        if (!is_capture_node(entry->d_name))
            continue;
        ++nodes;
        // access(2) asks without opening the device (opening would take it).
        if (::faccessat(::dirfd(dir), entry->d_name, R_OK | W_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EPERM))
            ++refused;
    }
    ::closedir(dir);
    return nodes > 0 && refused == nodes ? PermissionStatus::Denied : PermissionStatus::Granted;
}

PermissionStatus speech_recognition_status()
{
    return apple_stt::is_bridge_resolvable() ? PermissionStatus::Granted : PermissionStatus::NotDetermined;
}

PermissionStatus accessibility_bus_status(std::chrono::milliseconds timeout)
{
    return accessibility_bus_answers(timeout) ? PermissionStatus::Granted : PermissionStatus::Denied;
}

MicrophoneAnswer::MicrophoneAnswer()
    : m_shared(std::make_shared<Shared>())
{
}

MicrophoneAnswer::Sender MicrophoneAnswer::sender() { return Sender(m_shared); }

MicrophoneAnswer::Sender::Sender(std::shared_ptr<Shared> shared)
    : m_shared(std::move(shared))
{
    std::lock_guard lock(m_shared->mutex);
    ++m_shared->senders;
}

MicrophoneAnswer::Sender::~Sender()
{
    if (!m_shared)
        return;
    std::lock_guard lock(m_shared->mutex);
    if (--m_shared->senders == 0) {
        m_shared->closed = true;
        m_shared->changed.notify_all();
    }
}

void MicrophoneAnswer::Sender::send(bool granted)
{
    if (!m_shared)
        return;
    std::lock_guard lock(m_shared->mutex);
    if (!m_shared->answer)
        m_shared->answer = granted;
    m_shared->changed.notify_all();
}

bool is_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

bool start_microphone_request(PermissionProvider& provider, MicrophoneAnswer::Sender sender)
{
    return provider.start_microphone_request(std::move(sender));
}

bool request_microphone(PermissionProvider& provider, MicrophoneWaits const& waits)
{
    auto status = provider.microphone_status();
    if (status == PermissionStatus::Granted)
        return true;
    if (status == PermissionStatus::Denied) {
        log::warn(log_target, "Microphone permission already denied/restricted. Grant access in System Settings > Privacy & Security > Microphone.");
        return false;
    }
    log::info(log_target, "Microphone permission not determined yet; requesting system prompt.");
    bool const on_main = provider.is_main_thread();
    if (on_main)
        log::info(log_target, "request_microphone() is running on main thread; using bounded polling fallback to avoid hanging on callback delivery.");

    MicrophoneAnswer answer;
    bool started = false;
    if (on_main) {
        started = start_microphone_request(provider, answer.sender());
    } else {
        MicrophoneAnswer handoff;
        auto report = std::make_shared<MicrophoneAnswer::Sender>(handoff.sender());
        auto request = std::make_shared<MicrophoneAnswer::Sender>(answer.sender());
        bool const queued = provider.dispatch_to_main([&provider, report, request]() mutable {
            bool ok = start_microphone_request(provider, std::move(*request));
            report->send(ok);
            report.reset();
        });
        report.reset();
        request.reset();
        if (queued) {
            bool reported = false;
            switch (wait_answer(provider, *handoff.shared(), provider.now() + waits.handoff, reported)) {
            case MicrophoneAnswer::Wait::answered:
                started = reported;
                break;
            case MicrophoneAnswer::Wait::closed:
                log::warn(log_target, "Microphone request dispatch failed: main-thread handoff channel closed.");
                break;
            case MicrophoneAnswer::Wait::timed_out:
                log::warn(log_target, "Microphone request dispatch timed out waiting for main thread (>{}s).", waits.handoff.count() / 1000.0);
                break;
            }
        } else {
            log::warn(log_target, "Microphone request dispatch failed: main-thread handoff channel closed.");
        }
    }
    if (!started) {
        log::warn(log_target, "Microphone permission request could not be started.");
        return provider.microphone_status() == PermissionStatus::Granted;
    }

    auto const deadline = provider.now() + waits.answer;
    for (;;) {
        auto const now = provider.now();
        if (now >= deadline) {
            auto final_status = provider.microphone_status();
            log::warn(log_target,
                "Timed out waiting {}s for microphone permission result (status: {}). Open System Settings > Privacy & Security > Microphone if needed.",
                waits.answer.count() / 1000.0, debug_status(final_status));
            return final_status == PermissionStatus::Granted;
        }
        auto const slice_end = std::min<DesktopClock::time_point>(deadline, now + waits.slice);
        bool granted = false;
        switch (wait_answer(provider, *answer.shared(), slice_end, granted)) {
        case MicrophoneAnswer::Wait::answered:
            if (granted) {
                log::info(log_target, "Microphone permission granted by system callback.");
                return true;
            }
            if (provider.microphone_status() == PermissionStatus::Granted) {
                log::info(log_target, "Microphone callback reported false, but status is now Granted.");
                return true;
            }
            log::warn(log_target, "Microphone permission denied. Enable Palavo in System Settings > Privacy & Security > Microphone.");
            return false;
        case MicrophoneAnswer::Wait::closed: {
            auto now_status = provider.microphone_status();
            log::warn(log_target, "Microphone callback channel closed before completion (status: {}).", debug_status(now_status));
            return now_status == PermissionStatus::Granted;
        }
        case MicrophoneAnswer::Wait::timed_out:
            switch (provider.microphone_status()) {
            case PermissionStatus::NotDetermined:
                break;
            case PermissionStatus::Granted:
                log::info(log_target, "Microphone permission became Granted while waiting for callback.");
                return true;
            case PermissionStatus::Denied:
                log::warn(log_target, "Microphone permission is denied/restricted. Enable Palavo in System Settings > Privacy & Security > Microphone.");
                return false;
            }
            break;
        }
    }
}

namespace {

class LinuxPermissionProvider final : public PermissionProvider {
public:
    PermissionStatus microphone_status() override { return microphone_status_at("/dev/snd"); }
    bool start_microphone_request(MicrophoneAnswer::Sender sender) override
    {
        // No prompt exists here: the answer is the device access as it stands.
        sender.send(microphone_status() == PermissionStatus::Granted);
        return true;
    }
    bool is_main_thread() override { return os::is_main_thread(); }
    // The request needs no particular thread on Linux.
    bool dispatch_to_main(std::function<void()> work) override
    {
        work();
        return true;
    }
};

} // namespace

std::shared_ptr<PermissionProvider> make_linux_permission_provider() { return std::make_shared<LinuxPermissionProvider>(); }

} // namespace palavo::os
