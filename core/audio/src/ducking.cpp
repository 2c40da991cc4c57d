#include <palavo/audio/ducking.h>

#include <palavo/base/fd.h>
#include <palavo/base/log.h>
#include <palavo/base/polling_thread.h>
#include <palavo/base/read_up_to.h>
#include <palavo/base/saturating.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace palavo::audio {

namespace {

constexpr std::string_view log_target = "palavo::audio::duck";
constexpr std::uint64_t spoken_reply_hold_ms = 750;
constexpr std::uint64_t external_hold_ms = 340;
constexpr auto external_poll = std::chrono::milliseconds(40);

SpeechDuck::Clock steady_clock_from_now()
{
    auto const start = std::chrono::steady_clock::now();
    return [start] {
        auto const elapsed = std::chrono::steady_clock::now() - start;
        auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
        return ms < 0 ? std::uint64_t { 0 } : static_cast<std::uint64_t>(ms);
    };
}

std::atomic<bool> external_watch_started { false };

} // namespace

SpeechDuck::SpeechDuck()
    : m_clock(steady_clock_from_now())
{
}

SpeechDuck::SpeechDuck(Clock clock)
    : m_clock(std::move(clock))
{
}

void SpeechDuck::raise_to(std::uint64_t deadline)
{
    auto current = m_until_ms.load(std::memory_order_relaxed);
    while (current < deadline && !m_until_ms.compare_exchange_weak(current, deadline, std::memory_order_acq_rel)) {
    }
}

void SpeechDuck::arm_for(std::chrono::milliseconds duration)
{
    auto const ms = duration.count() < 0 ? std::uint64_t { 0 } : static_cast<std::uint64_t>(duration.count());
    raise_to(saturating_add(mono_ms(), ms));
}

void SpeechDuck::observe_spoken_reply(bool spoken)
{
    if (spoken)
        raise_to(saturating_add(mono_ms(), spoken_reply_hold_ms));
}

bool SpeechDuck::channel_capture_should_drop() const
{
    auto const until = m_until_ms.load(std::memory_order_acquire);
    return until != 0 && mono_ms() < until;
}

SpeechDuck& speech_duck()
{
    static SpeechDuck duck;
    return duck;
}

std::uint64_t mono_ms() { return speech_duck().mono_ms(); }
void arm_for(std::chrono::milliseconds duration) { speech_duck().arm_for(duration); }
void observe_spoken_reply(bool spoken) { speech_duck().observe_spoken_reply(spoken); }
bool channel_capture_should_drop() { return speech_duck().channel_capture_should_drop(); }

bool external_playback_active(std::filesystem::path const& marker, std::uint64_t now_epoch_ms)
{
    // Read at most one byte past the limit so an oversized file is told apart
    // without reading it all; no symbolic link, no FIFO.
    UniqueFd fd(::open(marker.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd)
        return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(playback_marker_max_bytes))
        return false;
    auto const text = read_up_to(fd.get(), playback_marker_max_bytes + 1, {});
    if (!text || text->size() > playback_marker_max_bytes)
        return false;

    auto const json = nlohmann::json::parse(*text, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return false;
    auto const schema = json.find("schema");
    if (schema == json.end() || !schema->is_string() || schema->get<std::string>() != playback_marker_schema)
        return false;
    auto const pid = json.find("pid");
    auto const until = json.find("until_ms");
    if (pid == json.end() || !pid->is_number_unsigned() || until == json.end() || !until->is_number_unsigned())
        return false;
    auto const pid_value = pid->get<std::uint64_t>();
    if (pid_value > std::numeric_limits<std::uint32_t>::max())
        return false;
    auto const until_value = until->get<std::uint64_t>();
    auto const signed_pid = static_cast<std::int32_t>(static_cast<std::uint32_t>(pid_value));
    if (now_epoch_ms >= until_value || signed_pid <= 0)
        return false;
    if (::kill(signed_pid, 0) == 0)
        return true;
    return errno == EPERM;
}

void watch_external_playback(std::filesystem::path const& marker)
{
    if (external_watch_started.exchange(true))
        return;
    try {
        // The duck it arms exists first, so the watcher stops before the duck
        // goes at exit.
        speech_duck();
        static PollingThread watcher("tts-duck-external", external_poll, [marker] {
            auto const since_epoch = std::chrono::system_clock::now().time_since_epoch();
            auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
            if (external_playback_active(marker, ms < 0 ? 0 : static_cast<std::uint64_t>(ms)))
                arm_for(std::chrono::milliseconds(external_hold_ms));
        });
    } catch (std::system_error const& error) {
        external_watch_started.store(false);
        log::warn(log_target, "external playback watcher could not start: {}", error.what());
    }
}

} // namespace palavo::audio
