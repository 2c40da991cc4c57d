// `PalavoHotkeys` (a stateless handle onto process-wide state) with its
// on-device formatter registration and audio read lease, the
// `PlAudioReadLease` object, and `HostOnDeviceFormatter`, which adapts the
// shell's `PlOnDeviceFormatter` to the formatting engine.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <palavo/ai_formatting/formatter_interfaces.h>
#include <palavo/audio/audio_read_lease.h>

#include "frame/frame.h"

namespace palavo::bridge {

class TranscriptionListener;
class AppActionListener;
class AgentDeliveryListener;

// The registered PlOnDeviceFormatter table (the last registration wins).
std::atomic<PalavoVTablePlOnDeviceFormatter const*>& on_device_formatter_table();

using HostFormatterHandle = HostCallback<PalavoVTablePlOnDeviceFormatter>;

// Calls the shell's `format` on this thread. A status other than success, or
// a return value that cannot be read, is a broken callback contract: it is
// logged at warn and reported as the failure text.
std::expected<PlOnDeviceFormatOutcome, std::string> call_host_format(HostFormatterHandle const& formatter,
    std::string const& instructions, std::string const& user_message);

class HostOnDeviceFormatter final : public llm::OnDeviceFormatter {
public:
    explicit HostOnDeviceFormatter(std::shared_ptr<HostFormatterHandle> formatter)
        : m_formatter(std::move(formatter))
    {
    }
    // Runs the shell's call on the blocking pool of the runtime running this
    // coroutine and maps its outcome to the engine's result.
    boost::asio::awaitable<std::expected<std::string, llm::OnDeviceFormatError>> format(std::string const& instructions,
        std::string const& user_message) override;

private:
    std::shared_ptr<HostFormatterHandle> m_formatter;
};

class PlAudioReadLease final : public FfiObject {
public:
    // Takes the shared read lease on the data directory (blocking).
    static PlResult<std::shared_ptr<PlAudioReadLease>> acquire();

    std::string root_directory() const { return m_root_directory; }
    // Drops the lease; later calls do nothing.
    void release();
    bool held() const;

private:
    PlAudioReadLease(std::string root, audio::AudioReadLease lease)
        : m_root_directory(std::move(root))
        , m_lease(std::move(lease))
    {
    }
    std::string const m_root_directory;
    mutable std::mutex m_mutex;
    std::optional<audio::AudioReadLease> m_lease;
};

class PalavoHotkeys final : public FfiObject {
public:
    // Sets up logging for the process (once).
    PalavoHotkeys();

    PlResult<void> set_on_device_formatter(std::shared_ptr<HostFormatterHandle> formatter);
    boost::asio::awaitable<PlResult<std::shared_ptr<PlAudioReadLease>>> acquire_audio_read_lease();

    // The hotkey runtime and the listener slots (hotkeys/palavo_hotkeys.cpp).
    boost::asio::awaitable<PlResult<void>> start();
    void stop();
    bool is_active();
    bool rearm_after_permission_grant();
    void set_listener(std::shared_ptr<TranscriptionListener> listener);
    // Then one `on_max_approvals_changed` on the new listener.
    void set_app_action_listener(std::shared_ptr<AppActionListener> listener);
    void set_agent_delivery_listener(std::shared_ptr<AgentDeliveryListener> listener);
    void set_assistive_target_thread(std::optional<std::string> backend_id);
    bool cancel_voice_turn(std::string const& thread_id);
    // Never waits and never builds the controller.
    PlResult<bool> reserve_idle_restart();
    std::string idle_restart_directory();
    bool is_formatting_available();
};

} // namespace palavo::bridge
