// Sound output: the blocking player of mono buffers (spoken answers) and the
// fire-and-forget system sounds.
//
//   auto player = AudioPlayer::create();              // or AudioPlayer::dummy()
//   TRY(player->play(samples, 24000));                 // blocks until handed to the device
//
// Playing arms the speech duck for the length of the audio, so agent channels
// do not hear the system's own voice.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include <palavo/audio/ducking.h>
#include <palavo/audio_devices/device.h>
#include <palavo/base/error.h>

namespace palavo::audio_devices {

class AudioPlayer {
public:
    // The host's default output device and its default configuration:
    // "No audio output device available", or "Failed to get default output
    // config" with the cause.
    static Result<AudioPlayer> create(std::shared_ptr<AudioHost> host = nullptr);
    // Discards everything; needs no device.
    static AudioPlayer dummy();

    // Blocks until every sample has been handed to the device. A device error
    // while playing ends the wait with that error instead of blocking forever.
    Result<void> play(std::span<float const> samples, std::uint32_t sample_rate);
    // The same, arming the given duck (tests).
    Result<void> play(std::span<float const> samples, std::uint32_t sample_rate, audio::SpeechDuck& duck);
    // The same, ending early with "Playback stopped" once `stop` is requested.
    Result<void> play(std::span<float const> samples, std::uint32_t sample_rate, audio::SpeechDuck& duck, std::stop_token const& stop);

    bool is_dummy() const { return m_dummy; }
    StreamConfig const& config() const { return m_config; }

private:
    AudioPlayer() = default;
    std::shared_ptr<OutputDevice> m_device;
    StreamConfig m_config;
    bool m_dummy { true };
};

// Linear interpolation from `from_rate` to `to_rate`: ceil(f x len) outputs,
// f = to/from; output i reads position i/f.
std::vector<float> resample_linear(std::span<float const> samples, std::uint32_t from_rate, std::uint32_t to_rate);

// Letters, digits, space, "-" and "_" only (so never "/" or ".."), not empty.
bool is_safe_sound_name(std::string_view name);

// Where system sounds are looked up: the folders in PALAVO_SOUNDS_DIR
// (colon-separated), then /usr/share/sounds/freedesktop/stereo and
// /usr/share/sounds. A sound "{name}" is the first of "{name}.aiff",
// ".wav", ".oga", ".ogg" found there.
std::optional<std::filesystem::path> find_system_sound(std::string_view name);

// The player's argument list for a sound file at volume v in (0, 1]:
// "paplay --volume=<v x 65536>", else "pw-play --volume=<v>", else
// "aplay -q" (no volume control), whichever is found on PATH first; nothing
// when none is.
std::optional<std::vector<std::string>> system_sound_command(std::filesystem::path const& file, float volume);

// Plays a named system sound without waiting. The volume is clamped to
// [0, 1]; 0 is muted and starts nothing. An unsafe name is refused. The
// player runs from an argument list, never through a shell; without a player
// program, a WAV sound plays through the default output device instead.
// Threads: a player program is reaped by "sound-reaper", a WAV played here
// by "system-sound"; a process that ends stops both and waits for them (the
// player program itself plays on).
void play_sound_with_volume(std::string_view name, float volume);

} // namespace palavo::audio_devices
