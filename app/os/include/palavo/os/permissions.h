// Permission checks (never prompting) and the bounded microphone request.
//
// On Linux the statuses map to what the session offers: the microphone is
// Granted unless every ALSA capture node under /dev/snd refuses access
// (Denied); input monitoring and screen recording need a display with XInput2
// (screen recording reads NotDetermined, never Denied); accessibility needs
// the accessibility bus to answer on the session bus; speech recognition
// needs the speech bridge program.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <palavo/os/desktop.h>

namespace palavo::os {

PermissionStatus check_accessibility(Desktop& desktop);
PermissionStatus check_input_monitoring(Desktop& desktop);
PermissionStatus check_screen_recording(Desktop& desktop);
PermissionStatus check_microphone(Desktop& desktop);
PermissionStatus check_speech_recognition(Desktop& desktop);

// The Linux readings behind the checks.
PermissionStatus microphone_status_at(std::filesystem::path const& snd_dir);
PermissionStatus accessibility_bus_status(std::chrono::milliseconds timeout);
PermissionStatus speech_recognition_status();

// One answer (granted or not) from a permission prompt's callback.
class MicrophoneAnswer {
public:
    enum class Wait : std::uint8_t { answered, closed, timed_out };
    struct Shared;
    class Sender {
    public:
        explicit Sender(std::shared_ptr<Shared> shared);
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) noexcept = default;
        ~Sender();
        void send(bool granted);

    private:
        std::shared_ptr<Shared> m_shared;
    };

    MicrophoneAnswer();
    Sender sender();
    std::shared_ptr<Shared> const& shared() const { return m_shared; }

private:
    std::shared_ptr<Shared> m_shared;
};

struct MicrophoneAnswer::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<bool> answer;
    bool closed { false };
    int senders { 0 };
};

// The platform side of the request: the status, the prompt, and the thread
// that must start it (the desktop's UI thread).
class PermissionProvider {
public:
    virtual ~PermissionProvider() = default;
    virtual PermissionStatus microphone_status() = 0;
    // Starts the prompt; its answer goes to `sender`. False when it cannot start.
    virtual bool start_microphone_request(MicrophoneAnswer::Sender sender) = 0;
    virtual bool is_main_thread() = 0;
    // Runs `work` on the main thread; false when it cannot be queued.
    virtual bool dispatch_to_main(std::function<void()> work) = 0;

    // The clock of the waits: `wait_until` returns when the answer channel
    // changed or the instant passed (a fake moves its time there).
    virtual DesktopClock::time_point now() { return DesktopClock::now(); }
    virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, DesktopClock::time_point until)
    {
        changed.wait_until(lock, until);
    }
};

struct MicrophoneWaits {
    std::chrono::milliseconds handoff { 2000 };
    std::chrono::milliseconds answer { 30000 };
    std::chrono::milliseconds slice { 250 };
};

bool request_microphone(PermissionProvider& provider, MicrophoneWaits const& waits = {});
bool start_microphone_request(PermissionProvider& provider, MicrophoneAnswer::Sender sender);
// The thread that started the process.
bool is_main_thread();

// The provider of this machine: the microphone status of /dev/snd; there is
// no prompt, so a request answers with the status at once.
std::shared_ptr<PermissionProvider> make_linux_permission_provider();

} // namespace palavo::os
