/*
 * Hands mono samples to an output device and starts named system sounds without waiting for them.
 * A blocking play copies or resamples its input into a shared Playback, which the stream's
 * callback drains while the calling thread waits on a condition variable for completion, an error
 * or a stop request. A system sound goes from name to file to command line and runs as a child
 * process that a reaper thread collects. When no command is found, the file is decoded, mixed to
 * mono, scaled and sent through the same blocking play on a background thread.
 */
#include <palavo/audio_devices/audio_output.h>

#include <palavo/audio/pcm.h>
#include <palavo/audio_devices/virtual_device.h>
#include <palavo/base/child.h>
#include <palavo/base/exec_pointers.h>
#include <palavo/base/log.h>
#include <palavo/base/os_error.h>
#include <palavo/base/owned_threads.h>
#include <palavo/base/text.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace palavo::audio_devices {

namespace {

constexpr std::string_view log_target = "palavo::audio::output";
// Upper bound on the length used to arm the duck. Taking the minimum in floating point also keeps
// the later conversion to integer milliseconds in range for very long input.
constexpr double max_duck_seconds = 3600.0;

// State shared by one play call and its stream callbacks, each holding a shared_ptr to it. The
// samples are set before the stream is built and are const from then on; the other fields are read
// and written under the mutex. The three outcomes (done, stopped, error) are only ever set, never
// cleared, so one Playback serves one play.
struct Playback {
    std::shared_ptr<std::vector<float> const> samples;
    std::mutex mutex;
    std::condition_variable done_changed;
    // Index of the next mono sample to render; it advances once per frame, whatever the channel
    // count.
    std::size_t position { 0 };
    bool done { false };
    bool stopped { false };
    std::optional<std::string> error;
};

// The threads that play WAV sounds. Made after what they use (the duck, the
// audio host), so at exit they are stopped and joined before those go.
OwnedThreads& sound_threads()
{
    static auto& threads = []() -> OwnedThreads& {
        audio::speech_duck();
        default_audio_host();
        return OwnedThreads::make();
    }();
    return threads;
}

// The threads that reap player programs (they use nothing else).
OwnedThreads& reaper_threads()
{
    static auto& threads = OwnedThreads::make();
    return threads;
}

// Fills one device buffer, copying each mono sample to every channel of its frame and writing
// silence once the samples run out. With 3 samples left and a buffer of 4 frames, the first 3
// frames carry sound, the fourth is silent, and playback is marked done in this same call.
void render(Playback& playback, OutputBuffer const& buffer)
{
    std::lock_guard lock(playback.mutex);
    auto const& samples = *playback.samples;
    for (std::size_t f = 0; f < buffer.frames; ++f) {
        bool const have = playback.position < samples.size();
        float const value = have ? samples[playback.position] : 0.0f;
        for (std::size_t c = 0; c < buffer.channels; ++c) {
            // Interleaved index: with 2 channels, frame 2 and channel 1 land at 2 * 2 + 1 = 5.
            std::size_t const at = f * buffer.channels + c;
            switch (buffer.format) {
            case SampleFormat::i16:
                // The clamp is needed because 1.0 scales to 32768, one more than int16_t holds; it
                // becomes 32767, while -1.0 maps exactly to -32768.
                static_cast<std::int16_t*>(buffer.data)[at] = static_cast<std::int16_t>(std::clamp(value * 32768.0f, -32768.0f, 32767.0f));
                break;
            case SampleFormat::u16:
                // Unsigned samples are centred on 32768, so silence is 32768 and not 0: -1.0 gives
                // 0, 0.0 gives 32768 and 1.0 gives 65535.
                static_cast<std::uint16_t*>(buffer.data)[at] = have
                    ? static_cast<std::uint16_t>(static_cast<std::int32_t>(std::clamp(value * 32768.0f, -32768.0f, 32767.0f)) + 32768)
                    : std::uint16_t { 32768 };
                break;
            default:
                static_cast<float*>(buffer.data)[at] = value;
                break;
            }
        }
        if (have)
            ++playback.position;
    }
    // The done check keeps later silent buffers from notifying again while the stream is still
    // open.
    if (playback.position >= samples.size() && !playback.done) {
        playback.done = true;
        playback.done_changed.notify_all();
    }
}

// Returns the first executable match in PATH order. The result is a path rather than a bare name,
// which matters because posix_spawn does not search PATH itself.
std::optional<std::filesystem::path> find_on_path(std::string_view program)
{
    char const* path = std::getenv("PATH");
    if (!path)
        return std::nullopt;
    std::string_view rest(path);
    while (!rest.empty()) {
        auto const colon = rest.find(':');
        auto const dir = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (dir.empty())
            continue; // an empty entry would mean the working directory
        auto candidate = std::filesystem::path(dir) / program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

std::string shortest_decimal(float value) { return fmt::format("{}", value); }

// Reaps the child when it ends so no zombie is left behind. A process that
// ends first stops waiting: the player plays on and its new parent reaps it.
void reap_when_done(pid_t pid)
{
    auto stop = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop->valid()) {
        log::debug(log_target, "sound player pid {} is not reaped: {}", pid, os_error(errno, "reaper wake-up"));
        return;
    }
    auto exited = std::make_shared<UniqueFd>(watch_child_exit(pid));
    auto reap = [pid, stop, exited] {
        // Without a descriptor for the child's end (an old kernel), look every 100 ms.
        int const period = exited->valid() ? -1 : 100;
        for (;;) {
            // Looking before the first poll collects a child that ended before this thread got
            // going. An error ends the loop just as a successful reap does.
            auto reaped = try_reap_child(pid, "sound player");
            if (!reaped || *reaped)
                return;
            // The stop descriptor comes first and is always polled; the exit descriptor is passed
            // to poll only when it is valid. A timeout or a signalled exit goes round the loop to
            // try the reap again.
            pollfd fds[2] = { { stop->get(), POLLIN, 0 }, { exited->get(), POLLIN, 0 } };
            int const ready = ::poll(fds, exited->valid() ? 2 : 1, period);
            if (ready > 0 && fds[0].revents != 0)
                return;
        }
    };
    // The counter is never read back, so the descriptor stays readable after this write and a
    // wake-up sent before the thread reaches poll is not lost.
    auto wake = [stop] { (void)::eventfd_write(stop->get(), 1); };
    if (auto started = reaper_threads().start("sound-reaper", reap, wake); !started)
        log::debug(log_target, "sound player pid {} is not reaped: {}", pid, started.error());
}

// Starts argv[0] with the whole of argv as its arguments, so argv must not be empty. Returns once
// the child is spawned; its exit is left to the reaper thread.
Result<pid_t> spawn_detached(std::vector<std::string> const& argv)
{
    // The player may outlive this call: it gets no key or token from our
    // environment (only what reaches the sound server) and none of our
    // descriptors.
    MinimalChildEnvironment environment(ChildReach::sound_server);
    ChildFileActions actions;
    actions.silence_standard_streams();
    ChildSpawnAttributes attributes;
    auto const args = exec_pointers(argv);
    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno, so rc is what gets reported.
    int const rc = posix_spawn(&pid, argv.front().c_str(), actions.get(), attributes.get(), args.data(), environment.get());
    if (rc != 0)
        return errno_error(fmt::format("spawn {}", argv.front()), rc);
    reap_when_done(pid);
    return pid;
}

} // namespace

// --- player ---

Result<AudioPlayer> AudioPlayer::create(std::shared_ptr<AudioHost> host)
{
    if (!host)
        host = default_audio_host();
    auto device = host->default_output_device();
    if (!device)
        return err(ErrorKind::not_found, "No audio output device available");
    auto config = TRY_CONTEXT(device->default_output_config(), "Failed to get default output config");
    // The name is wanted only for the log, so a device that cannot describe itself is still used.
    auto description = device->description();
    log::debug(log_target, "Audio player initialized: {:?} ({})", description ? *description : std::string("Unknown"), sample_format_name(config.format));
    AudioPlayer player;
    player.m_device = std::move(device);
    player.m_config = config;
    player.m_dummy = false;
    return player;
}

AudioPlayer AudioPlayer::dummy()
{
    log::warn(log_target, "Creating dummy audio player - playback will be silent");
    return AudioPlayer();
}

// Blends the two input samples around each output position. For {0, 1} from 24000 to 48000, f is 2
// and count is 4: positions 0, 0.5, 1 and 1.5 give 0, 0.5, 1 and 1, the last repeating the final
// sample because it has no right neighbour. A to_rate of 0 gives a count of 0, so the division by
// f is never reached.
std::vector<float> resample_linear(std::span<float const> samples, std::uint32_t from_rate, std::uint32_t to_rate)
{
    if (from_rate == 0 || samples.empty())
        return {};
    double const f = static_cast<double>(to_rate) / static_cast<double>(from_rate);
    auto const count = static_cast<std::size_t>(std::ceil(f * static_cast<double>(samples.size())));
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        double const x = static_cast<double>(i) / f;
        auto const k = static_cast<std::size_t>(std::floor(x));
        double const t = x - static_cast<double>(k);
        if (k + 1 < samples.size())
            out[i] = static_cast<float>((1.0 - t) * samples[k] + t * samples[k + 1]);
        else if (k < samples.size())
            out[i] = samples[k];
        else
            out[i] = 0.0f;
    }
    return out;
}

Result<void> AudioPlayer::play(std::span<float const> samples, std::uint32_t sample_rate)
{
    return play(samples, sample_rate, audio::speech_duck());
}

Result<void> AudioPlayer::play(std::span<float const> samples, std::uint32_t sample_rate, audio::SpeechDuck& duck)
{
    // A default-constructed stop_token has no stop state, so this playback cannot be cancelled.
    return play(samples, sample_rate, duck, std::stop_token());
}

Result<void> AudioPlayer::play(std::span<float const> samples, std::uint32_t sample_rate, audio::SpeechDuck& duck, std::stop_token const& stop)
{
    // A dummy has no device, so it must return before m_device is used; the call counts as a
    // success.
    if (m_dummy) {
        log::warn(log_target, "Dummy player: skipping playback of {} samples", samples.size());
        return {};
    }
    if (samples.empty())
        return {};
    auto playback = std::make_shared<Playback>();
    std::uint32_t const rate = m_config.sample_rate;
    if (sample_rate != rate) {
        log::debug(log_target, "Resampling from {}Hz to {}Hz", sample_rate, rate);
        playback->samples = std::make_shared<std::vector<float> const>(resample_linear(samples, sample_rate, rate));
    } else {
        playback->samples = std::make_shared<std::vector<float> const>(samples.begin(), samples.end());
    }
    // render writes floats for any format other than i16 and u16, so an unknown format has to be
    // turned away before a callback can run.
    if (m_config.format == SampleFormat::other)
        return err(ErrorKind::unsupported, "Unsupported sample format");
    auto stream = TRY(m_device->build_output_stream(
        m_config,
        [playback](OutputBuffer const& buffer) { render(*playback, buffer); },
        [playback](std::string const& error) {
            log::warn(log_target, "Audio stream error: {}", error);
            std::lock_guard lock(playback->mutex);
            playback->error = error;
            playback->done_changed.notify_all();
        }));
    // The length is measured after resampling, in device samples: 96000 samples at 48000 Hz arm
    // the duck for 2000 ms. Arming comes before the stream starts, so the duck is already on when
    // the first buffer is pulled.
    double const seconds = std::min(static_cast<double>(playback->samples->size()) / std::max<std::uint32_t>(rate, 1), max_duck_seconds);
    duck.arm_for(std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0)));
    TRY_CONTEXT(stream->play(), "Failed to start audio stream");
    std::optional<std::string> failure;
    bool stopped = false;
    {
        // Must be constructed before the lock below is taken: if stop was already requested, the
        // callback runs right here on this thread and locks the same mutex. The reverse order of
        // destruction matters too, since the mutex is released before this destructor waits for a
        // callback still running on another thread.
        std::stop_callback on_stop(stop, [&playback] {
            std::lock_guard lock(playback->mutex);
            playback->stopped = true;
            playback->done_changed.notify_all();
        });
        std::unique_lock lock(playback->mutex);
        playback->done_changed.wait(lock, [&] { return playback->done || playback->error || playback->stopped; });
        // Completion wins over an error or stop that arrives at about the same time, and an error
        // wins over a stop.
        if (!playback->done) {
            failure = playback->error;
            stopped = !failure;
        }
    }
    // Ends the callbacks before the result is returned.
    stream.reset();
    if (failure)
        return err(ErrorKind::io, "Audio stream error: {}", *failure);
    if (stopped)
        return err(ErrorKind::cancelled, "Playback stopped");
    log::debug(log_target, "Playback complete");
    return {};
}

// --- system sounds ---

bool is_safe_sound_name(std::string_view name)
{
    if (name.empty())
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' || c == '_';
    });
}

std::optional<std::filesystem::path> find_system_sound(std::string_view name)
{
    if (!is_safe_sound_name(name))
        return std::nullopt;
    std::vector<std::filesystem::path> dirs;
    if (char const* custom = std::getenv("PALAVO_SOUNDS_DIR")) {
        std::string_view rest(custom);
        while (!rest.empty()) {
            auto const colon = rest.find(':');
            if (auto dir = rest.substr(0, colon); !dir.empty())
                dirs.emplace_back(dir);
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    dirs.emplace_back("/usr/share/sounds/freedesktop/stereo");
    dirs.emplace_back("/usr/share/sounds");
    // Folders take precedence over extensions: an .ogg in an earlier folder is chosen before an
    // .aiff in a later one. The error_code overload makes a folder that is missing or unreadable
    // count as no match instead of throwing.
    for (auto const& dir : dirs) {
        for (char const* extension : { ".aiff", ".wav", ".oga", ".ogg" }) {
            auto candidate = dir / (std::string(name) + extension);
            std::error_code ec;
            if (std::filesystem::is_regular_file(candidate, ec))
                return candidate;
        }
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> system_sound_command(std::filesystem::path const& file, float volume)
{
    // A volume of 0.5 becomes --volume=32768 here and --volume=0.5 for pw-play.
    if (auto paplay = find_on_path("paplay"))
        return std::vector<std::string> { paplay->string(), fmt::format("--volume={}", static_cast<int>(std::lround(volume * 65536.0f))), file.string() };
    if (auto pw_play = find_on_path("pw-play"))
        return std::vector<std::string> { pw_play->string(), fmt::format("--volume={}", shortest_decimal(volume)), file.string() };
    if (auto aplay = find_on_path("aplay"))
        return std::vector<std::string> { aplay->string(), "-q", file.string() };
    return std::nullopt;
}

void play_sound_with_volume(std::string_view name, float volume)
{
    // NaN needs its own case because std::clamp would pass it through, and NaN does not compare
    // equal to 0, so the mute check below would miss it.
    float const v = std::isnan(volume) ? 0.0f : std::clamp(volume, 0.0f, 1.0f);
    log::debug(log_target, "Playing system sound: {} at volume {:.2f}", name, v);
    if (v == 0.0f) {
        log::debug(log_target, "Volume is muted, skipping sound playback");
        return;
    }
    // find_system_sound makes the same check, but would report a refused name as merely not found;
    // checking here gives it a separate warning.
    if (!is_safe_sound_name(name)) {
        log::warn(log_target, "Failed to play sound {:?}: refused sound name (only letters, digits, space, '-' and '_')", name);
        return;
    }
    auto file = find_system_sound(name);
    if (!file) {
        log::debug(log_target, "Failed to play sound {}: no such system sound", name);
        return;
    }
    // Once a player program is found, the sound depends on it: a failed spawn is logged and does
    // not fall through to the WAV path.
    if (auto command = system_sound_command(*file, v)) {
        if (auto pid = spawn_detached(*command); pid)
            log::debug(log_target, "Sound playback started: {} at volume {:.2f}", name, v);
        else
            log::debug(log_target, "Failed to play sound {}: {}", name, pid.error());
        return;
    }
    // No player program: a WAV sound plays through the output device.
    auto source = VirtualSource::from_wav(*file, std::uint64_t { 1 } << 24);
    if (!source) {
        log::debug(log_target, "Failed to play sound {}: {}", name, source.error());
        return;
    }
    std::vector<float> interleaved(source->frames * source->channels);
    source->fill(0, interleaved);
    auto mono = audio::downmix_to_mono(interleaved, source->channels);
    // The volume is applied to the samples because AudioPlayer::play takes none.
    for (auto& sample : mono)
        sample *= v;
    // Shared by the playing thread, which takes its token, and the wake function, which requests
    // the stop. That request ends the wait inside play, so the thread can finish and be joined.
    auto stop = std::make_shared<std::stop_source>();
    auto play = [stop, mono = std::move(mono), rate = source->sample_rate, name = std::string(name)] {
        // The player is created on the new thread, so opening the device does not hold up the
        // caller; failures there can only be logged.
        auto player = AudioPlayer::create();
        if (!player) {
            log::debug(log_target, "Failed to play sound {}: {}", name, player.error());
            return;
        }
        auto const token = stop->get_token();
        if (auto played = player->play(mono, rate, audio::speech_duck(), token); !played)
            log::debug(log_target, "Failed to play sound {}: {}", name, played.error());
    };
    if (auto started = sound_threads().start("system-sound", std::move(play), [stop] { stop->request_stop(); }); started)
        log::debug(log_target, "Sound playback started: {} at volume {:.2f}", name, v);
    else
        log::debug(log_target, "Failed to play sound {}: {}", name, started.error());
}

} // namespace palavo::audio_devices
