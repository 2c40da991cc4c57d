#include <palavo/apple_stt/apple_file.h>

#include <palavo/apple_stt/bridge_process.h>
#include <palavo/apple_stt/readiness.h>
#include <palavo/audio/audio_file.h>
#include <palavo/audio/audio_read_lease.h>
#include <palavo/audio/wav.h>
#include <palavo/base/fd.h>
#include <palavo/base/json_or_null.h>
#include <palavo/base/pcm16.h>
#include <palavo/base/thread.h>
#include <palavo/base/text.h>
#include <palavo/base/utf8.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/pipeline_contracts/transcript_json.h>
#include <palavo/vad/extract.h>
#include <palavo/vad/silero_vad.h>
#include <palavo/vad/vad_config.h>
#include <palavo/whisper/longform.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <variant>

namespace palavo::apple_stt {

namespace {

using json = nlohmann::json;

std::uint64_t rounded(double value)
{
    if (!(value > 0))
        return 0;
    if (value >= 1.8e19)
        return std::numeric_limits<std::uint64_t>::max();
    return std::uint64_t(std::llround(value));
}

// The private folder of one transcription's window files; removed with its
// content in every outcome.
class WindowDirectory {
public:
    static Result<WindowDirectory> create()
    {
        std::error_code ec;
        auto base = std::filesystem::temp_directory_path(ec);
        if (ec)
            base = "/tmp";
        std::string pattern = (std::filesystem::absolute(base, ec) / "palavo-apple-file-XXXXXX").string();
        // mkdtemp retries names itself and makes the folder 0700.
        if (!::mkdtemp(pattern.data()))
            return errno_error("create private Apple file window directory", errno);
        return WindowDirectory(pattern);
    }

    WindowDirectory(WindowDirectory&& other) noexcept
        : m_path(std::exchange(other.m_path, {}))
    {
    }
    WindowDirectory& operator=(WindowDirectory&&) = delete;
    ~WindowDirectory()
    {
        if (!m_path.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(m_path, ec);
        }
    }

    std::filesystem::path const& path() const { return m_path; }

private:
    explicit WindowDirectory(std::filesystem::path path)
        : m_path(std::move(path))
    {
    }
    std::filesystem::path m_path;
};

Result<void> write_floats(audio::WavWriter& writer, std::span<float const> samples)
{
    return writer.write_float_samples(samples);
}

// 16-bit samples go out as their floats, converted a piece at a time.
Result<void> write_floats(audio::WavWriter& writer, std::span<std::int16_t const> samples)
{
    std::array<float, 4096> piece;
    for (std::size_t at = 0; at < samples.size(); at += piece.size()) {
        auto const part = samples.subspan(at, std::min(piece.size(), samples.size() - at));
        pcm16_to_float(part, piece);
        TRY(writer.write_float_samples(std::span<float const>(piece).first(part.size())));
    }
    return {};
}

// Replaces the window file with the samples as 32-bit float mono WAV; the file
// is created new (never through a link) and readable by its owner only.
template<typename Sample>
Result<void> write_window(std::filesystem::path const& path, std::span<Sample const> samples, std::uint32_t rate)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return errno_error("create Apple speech window WAV", errno);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno_error("create Apple speech window WAV", errno);
    auto writer = audio::WavWriter::start_float(UniqueFd(fd), rate, 1);
    TRY_CONTEXT(write_floats(writer, samples), "write Apple speech window PCM");
    TRY_CONTEXT(writer.finalize(), "finish Apple speech window WAV");
    return {};
}

// Blocks scored between two looks for newly settled windows.
constexpr std::size_t settle_look_blocks = 4;

// One window's turn with the bridge: its WAV written, then the answer.
struct WindowOutcome {
    Result<void> written;
    std::optional<Result<BridgeResponse>> response;
};

// The bridge exchanges of a file's windows, in the plan's order, on a thread
// of their own, so that the detector scores the rest of the file while the
// bridge answers. One WAV file is written afresh for each window. Leaving
// stops after the exchange under way; after a window that cannot be written
// nothing more is sent.
template<typename Sample>
class WindowExchanges {
public:
    WindowExchanges(std::span<Sample const> samples, std::uint32_t rate, std::filesystem::path window_path,
        std::string locale, bool allow_download)
        : m_samples(samples)
        , m_rate(rate)
        , m_window_path(std::move(window_path))
        , m_locale(std::move(locale))
        , m_allow_download(allow_download)
    {
        try {
            m_thread = std::thread([this] { run(); });
        } catch (std::system_error const&) {
            // No thread to spare: each exchange runs when its answer is asked for.
        }
    }
    WindowExchanges(WindowExchanges const&) = delete;
    WindowExchanges& operator=(WindowExchanges const&) = delete;
    ~WindowExchanges()
    {
        {
            std::lock_guard guard(m_lock);
            m_stopped = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    // The next window of the plan.
    void add(AppleFileWindow window)
    {
        {
            std::lock_guard guard(m_lock);
            m_windows.push_back(window);
        }
        m_changed.notify_all();
    }

    // The outcome of the index-th window added, once it is there; each is
    // taken once, in order, and none past one that could not be written.
    WindowOutcome take(std::size_t index)
    {
        std::unique_lock guard(m_lock);
        while (!m_thread.joinable() && m_outcomes.size() <= index && m_outcomes.size() < m_windows.size()) {
            auto const window = m_windows[m_outcomes.size()];
            guard.unlock();
            auto outcome = exchange(window);
            guard.lock();
            m_outcomes.push_back(std::move(outcome));
        }
        m_changed.wait(guard, [&] { return m_outcomes.size() > index; });
        return std::move(m_outcomes[index]);
    }

private:
    void run()
    {
        set_current_thread_name("apple-file-windows");
        for (std::size_t next = 0;; ++next) {
            AppleFileWindow window;
            {
                std::unique_lock guard(m_lock);
                m_changed.wait(guard, [&] { return m_stopped || next < m_windows.size(); });
                if (m_stopped)
                    return;
                window = m_windows[next];
            }
            auto outcome = exchange(window);
            bool const written = bool(outcome.written);
            {
                std::lock_guard guard(m_lock);
                m_outcomes.push_back(std::move(outcome));
            }
            m_changed.notify_all();
            if (!written)
                return;
        }
    }

    WindowOutcome exchange(AppleFileWindow window) const
    {
        WindowOutcome outcome { write_window(m_window_path, m_samples.subspan(window.start, window.end - window.start), m_rate),
            std::nullopt };
        if (!outcome.written)
            return outcome;
        double const seconds = double(window.end) / double(m_rate) - double(window.start) / double(m_rate);
        BridgeRequest request { .command = "transcribe", .locale = m_locale, .audio_path = m_window_path.string(),
            .allow_download = m_allow_download, .deadline_policy = AppleDeadlinePolicy::WholeFile };
        auto const limit = std::chrono::duration<double>(std::max(seconds + 25.0, 20.0) + 30.0);
        outcome.response = run_bridge_exchange(request, std::chrono::duration_cast<Duration>(limit));
        return outcome;
    }

    std::span<Sample const> const m_samples;
    std::uint32_t const m_rate;
    std::filesystem::path const m_window_path;
    std::string const m_locale;
    bool const m_allow_download;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<AppleFileWindow> m_windows;
    std::vector<WindowOutcome> m_outcomes;
    bool m_stopped { false };
    std::thread m_thread;
};

json gap(double start, double end, std::string_view reason)
{
    return json { { "start_seconds", start }, { "end_seconds", end }, { "reason", reason } };
}

json segment_json(TranscriptSegment const& segment)
{
    return json(pipeline::to_value(segment));
}

std::string debug_reason(std::optional<std::string> const& reason)
{
    if (!reason)
        return "None";
    return "Some(" + json(*reason).dump() + ")";
}

} // namespace

Result<void> ensure_noninteractive_ready(std::optional<std::string_view> language)
{
    TRY(ensure_supported_platform(language));
    auto const locale = resolved_locale(language);
    // Asking about a locale never downloads anything for it.
    auto probe = TRY(probe_bridge(locale, false));
    if (!probe.locale_supported)
        return err(ErrorKind::unsupported, "Apple on-device STT does not support locale '{}' without changing host state",
            locale);
    if (!probe.locale_installed)
        return err(ErrorKind::unavailable,
            "Apple on-device STT assets for locale '{}' are not installed; unattended replay refuses to download them",
            locale);
    switch (speech_auth_init_decision(probe.backend, probe.speech_auth)) {
    case SpeechAuthDecision::NotRequired:
    case SpeechAuthDecision::Authorized:
        return {};
    case SpeechAuthDecision::RequestAuthorization:
        return err(ErrorKind::permission_denied,
            "Speech Recognition permission is not determined; unattended replay refuses to request it");
    case SpeechAuthDecision::Denied:
        break;
    }
    return err(ErrorKind::permission_denied, "Speech Recognition permission is {}; unattended replay will not change it",
        probe.speech_auth.value_or("unknown"));
}

std::uint64_t apple_file_window_end(std::span<float const> probabilities, std::uint64_t start, std::uint64_t bound,
    std::uint64_t maximum, std::uint32_t sample_rate)
{
    std::uint64_t const nominal
        = start > std::numeric_limits<std::uint64_t>::max() - maximum ? std::numeric_limits<std::uint64_t>::max() : start + maximum;
    if (nominal >= bound)
        return bound;
    double const cut = double(nominal) / double(sample_rate);
    double const low = cut - 5.0;
    std::optional<double> best_time;
    float best_probability = 0;
    std::size_t const first = low <= 0 ? 0 : std::size_t(low / 0.5);
    for (std::size_t k = first; k < probabilities.size(); ++k) {
        double const block_start = 0.5 * double(k);
        if (block_start >= cut)
            break;
        float const p = probabilities[k];
        if (!std::isfinite(p))
            continue;
        double const clipped_start = std::max(block_start, low);
        double const clipped_end = std::min(0.5 * double(k + 1), cut);
        if (!(clipped_end - clipped_start > 0))
            continue;
        double const time = (clipped_start + clipped_end) / 2;
        if (!best_time || p < best_probability
            || (p == best_probability && std::abs(cut - time) < std::abs(cut - *best_time))) {
            best_time = time;
            best_probability = p;
        }
    }
    if (!best_time)
        return nominal;
    std::uint64_t const m = rounded(*best_time * double(sample_rate));
    if (m <= start)
        return start + 1;
    return m < nominal ? m : nominal;
}

namespace {

// What the scored start of a file leaves undecided: where the next window
// bound lies at the earliest, and whether it lies exactly there (no pause can
// start later), and up to where cuts read scored blocks only.
struct Unscored {
    double scored_seconds { 0 };
    std::uint64_t next_bound { 0 };
    bool next_bound_known { false };
};

// The plan of the whole file, or with `unscored` the windows it begins with
// whatever the blocks not yet scored hold: the walk stops at the first window
// whose end would depend on them.
std::vector<AppleFileWindow> plan_windows(std::span<float const> probabilities, std::span<AppleFilePause const> pauses,
    std::uint64_t maximum, std::uint32_t sample_rate, std::uint64_t length, Unscored const* unscored)
{
    std::vector<AppleFileWindow> windows;
    std::uint64_t cursor = 0;
    // `bound_known` false: the bound is the earliest the next one can be.
    auto fill_to = [&](std::uint64_t bound, bool bound_known) {
        while (cursor < bound) {
            if (unscored) {
                std::uint64_t const nominal = cursor > std::numeric_limits<std::uint64_t>::max() - maximum
                    ? std::numeric_limits<std::uint64_t>::max()
                    : cursor + maximum;
                if (nominal >= bound ? !bound_known : double(nominal) / double(sample_rate) > unscored->scored_seconds)
                    return false;
            }
            auto end = apple_file_window_end(probabilities, cursor, bound, maximum, sample_rate);
            windows.push_back({ cursor, end });
            cursor = end;
        }
        return true;
    };
    auto reaches_end = [&](AppleFilePause const& pause) { return !(pause.end * double(sample_rate) < double(length)); };
    auto is_cut = [&](AppleFilePause const& pause) {
        return reaches_end(pause) || !(pause.end - pause.start + 1.1920929e-7 < apple_file_pause_seconds);
    };
    for (auto const& pause : pauses) {
        if (!is_cut(pause))
            continue;
        if (!fill_to(std::min(length, rounded(pause.start * double(sample_rate))), true))
            return windows;
        cursor = std::max(cursor, std::min(length, rounded(pause.end * double(sample_rate))));
    }
    if (unscored)
        fill_to(unscored->next_bound, unscored->next_bound_known);
    else
        fill_to(length, true);
    return windows;
}

std::uint64_t whole_blocks(std::uint64_t length, std::uint32_t rate)
{
    std::uint64_t const block = rate / 2 <= 1 ? 1 : rate / 2;
    return (length + block - 1) / block;
}

} // namespace

std::vector<AppleFileWindow> plan_apple_file_windows(std::span<float const> probabilities,
    std::span<AppleFilePause const> pauses, std::uint64_t maximum, std::uint32_t sample_rate, std::uint64_t length)
{
    return plan_windows(probabilities, pauses, maximum, sample_rate, length, nullptr);
}

std::vector<AppleFilePause> apple_file_pauses(std::span<float const> probabilities, double duration)
{
    std::vector<AppleFilePause> pauses;
    for (auto const& span : whisper::silence_spans_from_vad_probabilities(probabilities, vad::VadConfig::defaults().threshold,
             float(duration)))
        pauses.push_back({ double(span.start), double(span.end) });
    return pauses;
}

std::vector<AppleFileWindow> settled_apple_file_windows(std::span<float const> scored, std::uint64_t maximum,
    std::uint32_t sample_rate, std::uint64_t length)
{
    if (sample_rate == 0)
        return {};
    double const duration = double(length) / double(sample_rate);
    auto const pauses = apple_file_pauses(scored, duration);
    if (scored.size() >= whole_blocks(length, sample_rate))
        return plan_windows(scored, pauses, maximum, sample_rate, length, nullptr);

    // A quiet run the scored blocks end in is a pause that ends there so far:
    // a pause whatever follows (every run of whole blocks is long enough, or
    // reaches the end), and what comes after it waits for the next bound,
    // which lies past the scored blocks. That bound is the start of a block
    // not yet scored, in the pause finder's own terms; a pause that would
    // start at the file's end or later is none.
    Unscored unscored;
    unscored.scored_seconds = 0.5 * double(scored.size());
    float const next_start = 0.5f * float(scored.size());
    if (next_start < float(duration)) {
        unscored.next_bound = std::min(length, rounded(double(next_start) * double(sample_rate)));
    } else {
        unscored.next_bound = length;
        unscored.next_bound_known = true;
    }
    return plan_windows(scored, pauses, maximum, sample_rate, length, &unscored);
}

Result<AppleFileResult> transcribe_file_with_backend(std::filesystem::path const& path,
    std::optional<std::string_view> language)
{
    auto const root = config::config_dir();
    auto leased = TRY(audio::AudioReadLease::acquire_for_path(root, path));
    TRY(init(language));
    // The detector is set up before the file's samples are read, so that the
    // heap its set-up gives back is never resident beside them.
    (void)vad::SileroVad::new_embedded(vad::VadConfig::defaults());
    // A long file is held whole, so it is kept in its own 16-bit form where it has one.
    auto audio = TRY_CONTEXT(audio::load_audio_file_compact(leased.path, root), "read Apple file PCM for Silero");
    if (auto* pcm16 = std::get_if<audio::DecodedPcm16>(&audio))
        return transcribe_pcm16_with_backend(std::move(pcm16->samples), pcm16->sample_rate, language);
    auto& decoded = std::get<audio::DecodedAudio>(audio);
    return transcribe_pcm_with_backend(std::move(decoded.samples), decoded.sample_rate, language);
}

namespace {

template<typename Sample>
Result<AppleFileResult> transcribe_samples(std::vector<Sample> samples, std::uint32_t rate,
    std::optional<std::string_view> language)
{
    if (rate == 0)
        return err(ErrorKind::invalid_argument, "recognition_incomplete: invalid Apple file sample rate");
    std::uint64_t const length = samples.size();
    if (length == 0)
        return AppleFileResult {};
    double const duration = double(length) / double(rate);

    std::uint64_t const maximum = std::max<std::uint64_t>(1, std::uint64_t(double(rate) * apple_file_maximum_window_seconds));
    auto const locale = resolved_locale(language);
    bool const allow_download = env_bool("PALAVO_APPLE_STT_ALLOW_DOWNLOAD", true);

    // The window folder comes first: each window the scored blocks decide
    // goes to the bridge while the detector scores the rest of the file.
    auto directory = WindowDirectory::create();
    auto const window_path = directory ? directory->path() / "window.wav" : std::filesystem::path();
    bool const path_is_text = is_valid_utf8(window_path.native());
    std::span<Sample const> const all(samples);
    std::optional<WindowExchanges<Sample>> exchanges;
    if (directory && path_is_text)
        exchanges.emplace(all, rate, window_path, locale, allow_download);
    std::vector<AppleFileWindow> sent;
    bool sending = exchanges.has_value();
    std::size_t next_look = 0;
    // The last half-second block is scored too, as if padded with silence
    // (a padded copy of a long file would be resident beside it).
    auto const last_block = vad::LastChunk::zero_padded;
    auto const scored = vad::score_speech(all, rate, [&](std::span<float const> so_far) {
        // Evidence that fails the file sends nothing more.
        sending = sending && std::isfinite(so_far.back());
        if (!sending || so_far.size() < next_look)
            return;
        next_look = so_far.size() + settle_look_blocks;
        auto const settled = settled_apple_file_windows(so_far, maximum, rate, length);
        if (settled.size() < sent.size() || !std::equal(sent.begin(), sent.end(), settled.begin())) {
            sending = false;
            return;
        }
        for (std::size_t i = sent.size(); i < settled.size(); ++i) {
            exchanges->add(settled[i]);
            sent.push_back(settled[i]);
        }
    }, last_block);
    auto const& probabilities = scored.window_probabilities;
    if (probabilities.size() < whole_blocks(length, rate)
        || !std::all_of(probabilities.begin(), probabilities.end(), [](float p) { return std::isfinite(p); }))
        return err(ErrorKind::unavailable, "recognition_incomplete: Silero evidence unavailable ({}) uncovered_ranges_seconds=[0..{}]",
            debug_reason(scored.no_speech_reason), duration);

    auto const windows = settled_apple_file_windows(probabilities, maximum, rate, length);
    std::string const info = fmt::format("INFO apple_file: windows={} pause_seconds={} maximum_window_seconds={}\n",
        windows.size(), apple_file_pause_seconds, apple_file_maximum_window_seconds);
    (void)!::write(STDERR_FILENO, info.data(), info.size());

    if (!directory)
        return std::unexpected(std::move(directory).error());
    if (!path_is_text)
        return err(ErrorKind::invalid_argument, "Apple window path is not UTF-8");
    if (sent.size() > windows.size() || !std::equal(sent.begin(), sent.end(), windows.begin()))
        return err(ErrorKind::other, "recognition_incomplete: Apple file windows sent early are not the file's plan");
    for (std::size_t i = sent.size(); i < windows.size(); ++i)
        exchanges->add(windows[i]);

    AppleFileResult result;
    json gaps = json::array();
    bool backend_fixed = false;
    for (std::size_t index = 0; index < windows.size(); ++index) {
        auto const& window = windows[index];
        auto outcome = exchanges->take(index);
        if (!outcome.written)
            return std::unexpected(std::move(outcome.written).error());
        double const ws = double(window.start) / double(rate);
        double const we = double(window.end) / double(rate);
        double const seconds = we - ws;
        auto& response = *outcome.response;
        if (!response) {
            auto detail = response.error().to_string();
            bool const timeout = detail.find("timed out") != std::string::npos
                || detail.find("recognition_timeout") != std::string::npos;
            auto record = gap(ws, we, timeout ? "timeout" : "bridge_error");
            record["detail"] = detail;
            gaps.push_back(std::move(record));
            continue;
        }
        if (!response->is_ok()) {
            auto detail = response->error.value_or("bridge returned error without message");
            bool const timeout = detail.find("recognition_timeout") != std::string::npos;
            auto record = gap(ws, we, timeout ? "timeout" : "bridge_error");
            record["detail"] = detail;
            gaps.push_back(std::move(record));
        }
        std::string const text(trim(response->text));
        if (text.empty())
            gaps.push_back(gap(ws, we, "empty_speech_window"));

        std::optional<AppleSttBackend> backend;
        if (response->backend)
            backend = apple_stt_backend::from_bridge(*response->backend);
        if (!backend_fixed) {
            if (backend) {
                result.backend = backend;
                backend_fixed = true;
            }
        } else if (backend != result.backend) {
            auto record = gap(ws, we, "bridge_error");
            record["detail"] = "Apple backend changed within file";
            gaps.push_back(std::move(record));
        }
        if (backend == AppleSttBackend::SfSpeechRecognizer) {
            auto const processed = response->processed_audio_seconds;
            if (!processed || !std::isfinite(*processed) || *processed < 0 || *processed + 0.5 < seconds) {
                auto record = gap(ws, we, "processing_incomplete");
                record["processed_audio_seconds"] = palavo::json::or_null<json>(processed);
                gaps.push_back(std::move(record));
            }
        }

        std::vector<TranscriptSegment> segments;
        bool in_range = true;
        for (auto shifted : response->segments) {
            double const start = ws + double(shifted.start_ts);
            double const end = ws + double(shifted.end_ts);
            shifted.start_ts = float(start);
            shifted.end_ts = float(end);
            auto segment = bridge_segment_to_transcript_segment(shifted);
            if (!segment)
                continue;
            if (!(start >= ws) || !(end <= we + 0.05))
                in_range = false;
            segments.push_back(std::move(*segment));
        }
        if (!in_range) {
            auto record = gap(ws, we, "bridge_error");
            record["detail"] = "invalid segment range";
            gaps.push_back(std::move(record));
            segments.clear();
        }
        if (!text.empty() && segments.empty())
            segments.push_back(TranscriptSegment { text, float(ws), float(we), std::nullopt });
        if (!text.empty()) {
            if (!result.text.empty())
                result.text += ' ';
            result.text += text;
        }
        for (auto& segment : segments)
            result.segments.push_back(std::move(segment));
    }
    if (gaps.empty())
        return result;

    json raw_segments = json::array();
    for (auto const& segment : result.segments)
        raw_segments.push_back(segment_json(segment));
    json report { { "complete", false }, { "gaps", std::move(gaps) },
        { "raw",
            { { "text", result.text }, { "segments", std::move(raw_segments) }, { "avg_logprob", nullptr },
                { "compression_ratio", nullptr } } },
        { "timing_precision", "phrase_or_window" } };
    return err(ErrorKind::io, "recognition_incomplete: {}", report.dump(-1, ' ', false, json::error_handler_t::replace));
}

} // namespace

Result<AppleFileResult> transcribe_pcm_with_backend(std::vector<float> samples, std::uint32_t rate,
    std::optional<std::string_view> language)
{
    return transcribe_samples(std::move(samples), rate, language);
}

Result<AppleFileResult> transcribe_pcm16_with_backend(std::vector<std::int16_t> samples, std::uint32_t rate,
    std::optional<std::string_view> language)
{
    return transcribe_samples(std::move(samples), rate, language);
}

} // namespace palavo::apple_stt
