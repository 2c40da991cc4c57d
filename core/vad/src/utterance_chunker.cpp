/*
 * Cuts a live audio stream into utterances with start and end positions. feed keeps the
 * native-rate samples in m_raw and scores a 16 kHz copy window by window; the scores drive the
 * start, pause and split logic in m_iter, which counts in 16 kHz samples, and to_native maps its
 * boundaries onto the raw audio. Closing only marks an end: finish_pending_segment emits the
 * utterance once the audio up to that end, post-roll included, has arrived. While an utterance is
 * open, interim events hand out the audio received since the previous one.
 */
#include <palavo/vad/utterance_chunker.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <palavo/base/log.h>
#include <palavo/base/saturating.h>
#include <palavo/vad/silero_vad.h>
#include <palavo/vad/vad_config.h>

namespace palavo::vad {

namespace {

constexpr char const* log_target = "palavo::vad::chunker";
constexpr std::uint64_t window = SileroVad::window_samples;
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Stops at zero instead of wrapping, so a pre-roll reaching back before the start of the stream
// becomes index 0.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// A switch of the chunker: the variable parsed as a float, the default when it
// is absent or does not parse, clamped to its bounds.
float buffered_env(char const* name, float fallback, float low, float high)
{
    float const value = env_f32(name, fallback);
    // The text "nan" parses as a float, and std::clamp would pass it through; an infinity is
    // simply clamped to a bound.
    if (std::isnan(value))
        return fallback;
    return std::clamp(value, low, high);
}

// Rounding and truncation can differ by a sample: 0.7f times 16000 is just under 11200, which
// rounds to 11200 but truncates to 11199. Negative values become 0 before the unsigned cast.
std::uint64_t rounded(double value) { return static_cast<std::uint64_t>(std::llround(std::max(value, 0.0))); }
std::uint64_t truncated(double value) { return static_cast<std::uint64_t>(std::max(value, 0.0)); }

// The steady clock does not jump when the wall clock is set, so heartbeat intervals stay correct.
std::int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class SileroWindowDetector final : public WindowDetector {
public:
    explicit SileroWindowDetector(SileroVad vad)
        : m_vad(std::move(vad))
    {
    }
    Result<float> predict(std::span<float const> samples) override { return m_vad.predict(samples); }

private:
    SileroVad m_vad;
};

} // namespace

Result<std::unique_ptr<WindowDetector>> make_silero_window_detector()
{
    auto vad = TRY(SileroVad::new_embedded(VadConfig::defaults()));
    return std::unique_ptr<WindowDetector>(std::make_unique<SileroWindowDetector>(std::move(vad)));
}

// Keeps the iteration in speech after a split and forgets the pauses of the part just cut off. If
// the time since start already exceeds the maximum, counting begins at the current sample, so the
// next window does not split again at once: with a maximum of 30000, start 60000 and
// current_sample 100000, elapsed is 40000 and the new start is 100000.
float VadIterState::arm_continued_segment(std::uint64_t start)
{
    float const elapsed = static_cast<float>(sat_sub(current_sample, start));
    triggered = true;
    next_start = 0;
    temp_end = 0;
    prev_end = 0;
    current_speech_start = max_speech_samples < elapsed ? current_sample : start;
    return elapsed;
}

// A detector that cannot be built is not an error here: the session is created without one, and
// window_step counts its windows as unmeasured. Errors come from a zero rate or from the
// resampler.
Result<SpeechSession> SpeechSession::new_utterance(std::uint32_t native_rate, std::optional<float> interim_sec)
{
    if (native_rate == 0)
        return err(ErrorKind::invalid_argument, "vad_invalid_sample_rate: the utterance chunker needs a nonzero sample rate");
    auto detector = make_silero_window_detector();
    if (detector) {
        log::info(log_target, "Silero VAD ready (embedded model, zero I/O)");
        return with_detector(native_rate, std::move(*detector), interim_sec);
    }
    log::warn(log_target, "Silero VAD embedded init failed: {}", detector.error());
    return with_detector(native_rate, nullptr, interim_sec);
}

Result<SpeechSession> SpeechSession::with_detector(std::uint32_t native_rate, std::unique_ptr<WindowDetector> detector,
    std::optional<float> given_interim_sec)
{
    if (native_rate == 0)
        return err(ErrorKind::invalid_argument, "vad_invalid_sample_rate: the utterance chunker needs a nonzero sample rate");
    // An argument wins over the environment and is clamped, so 0.2 becomes 1.0; a missing or NaN
    // argument falls back to the variable.
    float const interim_sec = given_interim_sec && !std::isnan(*given_interim_sec) ? std::clamp(*given_interim_sec, 1.0f, 30.0f)
                                                                                  : buffered_env("PALAVO_BUFFERED_INTERIM_SEC", 1.2f, 1.0f, 30.0f);
    float const silence_sec = buffered_env("PALAVO_BUFFERED_SILENCE_SEC", 0.55f, 0.1f, 10.0f);
    float const max_utterance_sec = buffered_env("PALAVO_BUFFERED_MAX_UTTERANCE_SEC", 12.0f, 3.0f, 120.0f);
    VadConfig config = VadConfig::defaults();
    config.min_silence_sec = silence_sec;
    config.max_speech_sec = max_utterance_sec;
    log::debug(log_target, "Utterance chunker gate={} interim_sec={}", "supervisor", interim_sec);

    SpeechSession session;
    session.m_detector = std::move(detector);
    if (native_rate != SileroVad::sample_rate)
        session.m_resampler = TRY(Resampler::create(native_rate));
    session.m_native_rate = native_rate;
    session.m_threshold = config.threshold;
    // The gap between the two thresholds is hysteresis: a threshold of 0.5 gives 0.35 here, and
    // scores between them neither start speech nor begin a pause. The floor of 0.05 keeps a low
    // threshold from making silence undetectable.
    session.m_negative_threshold = std::max(config.threshold - 0.15f, 0.05f);

    double const rate = native_rate;
    double const pad_sec = config.speech_pad_sec;
    // These limits are compared with m_received, so they count native samples: 12 s at 48000 Hz is
    // 576000. The m_iter limits below count 16 kHz samples and must not be mixed with them.
    session.m_max_utterance_samples = truncated(static_cast<double>(max_utterance_sec) * rate);
    session.m_interim_samples = truncated(static_cast<double>(interim_sec) * rate);
    session.m_pre_roll_samples = rounded(pad_sec * rate);
    session.m_post_roll_samples = session.m_pre_roll_samples;

    auto& iter = session.m_iter;
    // At least one sample, because a pause measures 0 on its first quiet window and a minimum of 0
    // would close the utterance right there. The default of 0.55 s gives 8800.
    iter.min_silence_samples = std::max<std::uint64_t>(rounded(static_cast<double>(config.min_silence_sec) * 16000.0), 1);
    iter.min_speech_samples = std::max<std::uint64_t>(rounded(static_cast<double>(config.min_speech_sec) * 16000.0), 1);
    iter.window_size_samples = window;
    // A pause longer than 1568 samples (98 ms at 16 kHz) is remembered in prev_end as the place to
    // cut if the maximum is reached later.
    iter.min_silence_samples_at_max_speech = 1568;
    iter.threshold = config.threshold;
    // One window and the padding on both sides are taken off, so the split comes before speech
    // plus padding fills the configured maximum.
    iter.max_speech_samples = static_cast<float>(static_cast<double>(config.max_speech_sec) * 16000.0 - static_cast<double>(window)
        - 2.0 * static_cast<double>(rounded(pad_sec * 16000.0)));

    session.m_pending_16k.reserve(2048);
    session.m_last_heartbeat_ms = now_ms();
    return session;
}

std::vector<SpeechEventRecord> SpeechSession::feed(std::span<float const> block)
{
    std::vector<SpeechEventRecord> events;
    // Both describe an utterance finished during the current call, so results of the previous feed
    // are cleared first.
    m_last_segment.reset();
    m_last_close.reset();
    m_raw.insert(m_raw.end(), block.begin(), block.end());
    // The whole block counts as received before its first window is scored, so m_received can be
    // well ahead of the window being handled.
    m_received = saturating_add(m_received, block.size());

    if (m_resampler)
        m_resampler->resample_into(block, m_pending_16k);
    else
        m_pending_16k.insert(m_pending_16k.end(), block.begin(), block.end());
    while (m_pending_16k.size() - m_pending_16k_begin >= window) {
        std::span<float const> samples(m_pending_16k.data() + m_pending_16k_begin, window);
        window_step(samples, events);
        m_pending_16k_begin += window;
    }
    // Less than one window remains and waits for the next block. Erasing after the loop keeps the
    // spans passed to window_step valid.
    m_pending_16k.erase(m_pending_16k.begin(), m_pending_16k.begin() + static_cast<std::ptrdiff_t>(m_pending_16k_begin));
    m_pending_16k_begin = 0;

    // Needed again after the loop: the last window may have closed an utterance whose post-roll is
    // already in this block.
    finish_pending_segment(events);
    // While idle, just enough audio is kept for the pre-roll of a later start. With an utterance
    // pending or waiting to finish, trimming is left to the steps that handle it.
    if (!m_pending_start && !m_segment_open)
        trim_raw_buffer(sat_sub(m_received, m_pre_roll_samples));
    return events;
}

// Handles one window in a fixed order: finish a waiting utterance, measure, update statistics,
// move the speech state, then check the interim and length limits. An unmeasured window returns
// early, so those limits wait for the next measured one.
void SpeechSession::window_step(std::span<float const> samples, std::vector<SpeechEventRecord>& events)
{
    auto& iter = m_iter;
    // A closed utterance whose audio has all arrived finishes before the next
    // window, so a large block behaves like many small ones: a new start or
    // close cannot overwrite it.
    finish_pending_segment(events);
    std::optional<float> measured;
    if (!m_detector) {
        if (!m_logged_missing_detector) {
            m_logged_missing_detector = true;
            log::warn(log_target, "Silero VAD unavailable; frames remain unmeasured");
        }
        m_stats.unmeasured_no_detector = saturating_add(m_stats.unmeasured_no_detector, 1);
    } else if (auto probability = m_detector->predict(samples)) {
        measured = *probability;
    } else {
        m_stats.unmeasured_errors = saturating_add(m_stats.unmeasured_errors, 1);
        log::warn(log_target, "VAD predict error in {} gate; frame remains unmeasured: {}", "supervisor", probability.error());
    }
    if (!measured) {
        // An unmeasured window breaks any pause being timed.
        iter.current_sample = saturating_add(iter.current_sample, window);
        iter.temp_end = 0;
        iter.next_start = 0;
        iter.prev_end = 0;
        return;
    }
    float const p = *measured;

    // statistics
    m_stats.latest_probability = p;
    m_stats.max_probability_since_segment = std::max(m_stats.max_probability_since_segment, p);
    // Runs before a start is detected, so the window that opens an utterance is not counted here;
    // start_speech sets the maximum from it instead.
    if (m_pending_start || iter.triggered)
        m_stats.utterance_max_probability = std::max(m_stats.utterance_max_probability, p);
    m_stats.windows = saturating_add(m_stats.windows, 1);
    m_heartbeat_windows = saturating_add(m_heartbeat_windows, 1);
    if (p >= m_threshold) {
        m_stats.speech_windows = saturating_add(m_stats.speech_windows, 1);
        m_heartbeat_speech = saturating_add(m_heartbeat_speech, 1);
    }
    heartbeat();
    log::trace(log_target, "VAD window prob={:.3} threshold={} triggered={} utterance_start={}", p, m_threshold,
        iter.triggered, m_pending_start ? static_cast<std::int64_t>(*m_pending_start) : -1);

    // speech-timestamp iteration
    iter.current_sample = saturating_add(iter.current_sample, window);
    // current_sample is now the end of this window and start is its first sample.
    std::uint64_t const start = iter.current_sample - window;
    bool started = false;
    if (p > m_threshold) {
        if (iter.temp_end != 0) {
            iter.temp_end = 0;
            // Speech has resumed after a pause long enough to be kept in prev_end. The first
            // resuming window is noted, so a later split can cut at the pause and continue from
            // here.
            if (iter.next_start < iter.prev_end)
                iter.next_start = start;
        }
        if (!iter.triggered) {
            start_speech(start, p);
            started = true;
        }
    }
    // The length limit is tested before silence, so an overlong run is split even when this window
    // is quiet.
    if (!started && iter.triggered
        && static_cast<float>(iter.current_sample - iter.current_speech_start) > iter.max_speech_samples) {
        split_at_max_speech(start, p);
    } else if (!started && iter.triggered && p < m_negative_threshold) {
        // The pause is timed from the end of its first quiet window. With windows of 512 samples
        // and a minimum of 8800, the 19th window closes the utterance if all are quiet, as 18 *
        // 512 = 9216. Scores between the two thresholds leave the timing running but do not close.
        if (iter.temp_end == 0)
            iter.temp_end = iter.current_sample;
        std::uint64_t const silence = iter.current_sample - iter.temp_end;
        if (silence > iter.min_silence_samples_at_max_speech)
            iter.prev_end = iter.temp_end;
        // A run no longer than the minimum speech stays open: it is neither
        // dropped nor closed until speech resumes or the maximum cuts it.
        if (silence >= iter.min_silence_samples && iter.temp_end - iter.current_speech_start > iter.min_speech_samples) {
            // Copied before the state is cleared, as close_at needs the position where the pause
            // began, not the present one.
            std::uint64_t const end = iter.temp_end;
            iter.triggered = false;
            iter.temp_end = 0;
            iter.next_start = 0;
            iter.prev_end = 0;
            close_at(end, UtteranceCloseReceipt::silence, false, p);
        }
    }

    // Uses the lower threshold, so softer windows inside an utterance count as speech too.
    if (m_pending_start && p >= m_negative_threshold)
        m_speech_vad_samples = saturating_add(m_speech_vad_samples, window);
    interim_and_max_utterance(events);
}

// Moves the start back by the pre-roll so that a soft onset is not cut off. At 48000 Hz with a
// pre-roll of 4800 samples, start_16k 16000 maps to 48000 and the utterance begins at 43200. The
// recorded boundary keeps the unpadded 48000.
void SpeechSession::start_speech(std::uint64_t start_16k, float probability)
{
    m_iter.triggered = true;
    m_iter.current_speech_start = start_16k;
    std::uint64_t const native = to_native(start_16k);
    record_vad_boundary({ native, probability, VadBoundaryEvidence::speech_start });
    std::uint64_t const pending = sat_sub(native, m_pre_roll_samples);
    if (m_segment_open) {
        // The previous utterance is closed but still waits for its post-roll;
        // taking over its start now would lose it.
        m_queued_start = pending;
    } else {
        m_pending_start = pending;
        // The first interim begins at the padded start, so it includes the pre-roll.
        m_cursor = pending;
    }
    m_stats.utterance_max_probability = probability;
}

// Ends a run that has reached the maximum, at the last remembered pause if there is one and at the
// current sample otherwise. Speech goes on in a new segment unless this window is quiet and no
// speech has resumed since that pause. With prev_end 150000, next_start 153000 and current_sample
// 190000, the cut is at 150000 and the new run is counted from 153000.
void SpeechSession::split_at_max_speech(std::uint64_t start_16k, float probability)
{
    auto& iter = m_iter;
    auto const reset_iteration = [&] {
        iter.triggered = false;
        iter.temp_end = 0;
        iter.next_start = 0;
        iter.prev_end = 0;
    };
    bool const silent = probability < m_negative_threshold;
    if (iter.prev_end == 0) {
        std::uint64_t const end = iter.current_sample;
        if (silent) {
            reset_iteration();
            close_at(end, UtteranceCloseReceipt::forced, false, probability);
        } else {
            iter.arm_continued_segment(iter.current_sample);
            close_at(end, UtteranceCloseReceipt::forced, true, probability);
        }
        return;
    }
    // Read before the state is reset, since both paths below clear prev_end.
    std::uint64_t const end = iter.prev_end;
    if (silent && iter.next_start < iter.prev_end) {
        reset_iteration();
        close_at(end, UtteranceCloseReceipt::forced, false, probability);
    } else {
        // Without a noted resumption after the pause, the new run is counted from the start of
        // this window.
        iter.arm_continued_segment(iter.next_start >= iter.prev_end ? iter.next_start : start_16k);
        close_at(end, UtteranceCloseReceipt::forced, true, probability);
    }
}

// Marks the end of the open utterance without emitting anything; finish_pending_segment does that
// when m_received reaches m_segment_end. The iteration state is left to the callers, which reset
// or re-arm it first.
void SpeechSession::close_at(std::uint64_t end_16k, std::uint8_t reason, bool reopen, float probability)
{
    std::uint64_t const native_end = to_native(end_16k);
    // A split while speech continues is not an end of speech, so it leaves no boundary evidence.
    if (!reopen)
        record_vad_boundary({ native_end, probability, VadBoundaryEvidence::speech_end });
    m_segment_open = true;
    m_segment_end = saturating_add(native_end, m_post_roll_samples);
    // The receipt holds the position at which the close was decided, which can lie well after the
    // end itself: a silence close comes at least min_silence_samples later.
    m_pending_close = UtteranceCloseReceipt { to_native(m_iter.current_sample), reason };
    if (reopen) {
        m_reopen = true;
        log::info(log_target,
            "silero forced boundary: max-duration split while speech continues end_raw={} closed_end={} reopen_start={} speech_probability={} cursor={}",
            to_native(m_iter.current_sample), native_end, m_segment_end, probability, m_cursor);
    }
}

void SpeechSession::interim_and_max_utterance(std::vector<SpeechEventRecord>& events)
{
    // Once a close is marked, the rest of the audio belongs to the closing event, so no further
    // interim is sent.
    if (!m_pending_start || m_segment_open)
        return;
    // At 48000 Hz and the default 1.2 s, an interim is due after 57600 new samples.
    if (sat_sub(m_received, m_cursor) >= m_interim_samples) {
        if (m_received > m_cursor && m_cursor >= m_raw_base) {
            auto audio = raw_range(m_cursor, m_received);
            log::debug(log_target, "Utterance interim emit: {} samples ({}s)", audio.size(),
                static_cast<double>(audio.size()) / m_native_rate);
            push_event_with_speech_vad_samples(events, SpeechEvent::interim);
            events.back().start = m_cursor;
            events.back().end = m_received;
            events.back().audio = std::move(audio);
        }
        // Each interim starts where the previous one stopped, so their audio does not overlap.
        // Older raw samples are then released except for the pre-roll, and raw_range returns only
        // what is still held.
        m_cursor = m_received;
        trim_raw_buffer(sat_sub(m_received, m_pre_roll_samples));
    }
    // Second length limit, measured on received native audio including the pre-roll. It cuts at
    // m_received without post-roll, so the segment can finish within the same feed call, and it
    // leaves m_iter in speech.
    if (sat_sub(m_received, *m_pending_start) >= m_max_utterance_samples) {
        m_segment_open = true;
        m_segment_end = m_received;
        m_pending_close = UtteranceCloseReceipt { m_received, UtteranceCloseReceipt::forced };
        m_reopen = true;
        log::info(log_target,
            "silero forced boundary: max-duration split while speech continues segment_start={} end_raw={} closed_end={} reopen_start={} speech_probability={}",
            *m_pending_start, m_received, m_received, m_received, m_stats.latest_probability);
    }
}

void SpeechSession::heartbeat()
{
    std::int64_t const now = now_ms();
    // Writes at most one line every two seconds. The two counters cover the windows since the
    // previous line, not the whole session.
    if (now - m_last_heartbeat_ms < 2000)
        return;
    log::debug(log_target,
        "VAD heartbeat: frames={} speech={} silence={} prob={:.3} threshold={} gate={} segment_start={} pending_end={}",
        m_heartbeat_windows, m_heartbeat_speech, m_heartbeat_windows - m_heartbeat_speech, m_stats.latest_probability,
        m_threshold, "supervisor", m_pending_start ? static_cast<std::int64_t>(*m_pending_start) : -1,
        m_segment_open ? static_cast<std::int64_t>(m_segment_end) : -1);
    m_heartbeat_windows = 0;
    m_heartbeat_speech = 0;
    m_last_heartbeat_ms = now;
}

void SpeechSession::record_vad_boundary(VadBoundaryEvidence boundary)
{
    // The queue is bounded: when nobody collects the boundaries, the oldest is dropped for each
    // new one.
    if (m_boundaries.size() >= max_boundaries)
        m_boundaries.pop_front();
    m_boundaries.push_back(boundary);
}

std::vector<VadBoundaryEvidence> SpeechSession::take_vad_boundaries()
{
    std::vector<VadBoundaryEvidence> taken(m_boundaries.begin(), m_boundaries.end());
    m_boundaries.clear();
    return taken;
}

// Gives the event the speech measured since the previous event and restarts the count. The callers
// fill in positions and audio through events.back(), so they must do so before pushing another
// event.
void SpeechSession::push_event_with_speech_vad_samples(std::vector<SpeechEventRecord>& events, SpeechEvent code)
{
    m_event_speech_samples.push_back(m_speech_vad_samples);
    events.push_back(SpeechEventRecord { code, m_speech_vad_samples, 0, 0, {}, std::nullopt });
    m_speech_vad_samples = 0;
}

void SpeechSession::finish_pending_segment(std::vector<SpeechEventRecord>& events)
{
    // Called before each window and at the end of feed; it does nothing until the audio up to the
    // marked end has arrived.
    if (!m_segment_open || m_received < m_segment_end)
        return;
    // The three fields are taken and cleared together, so nothing of the finished utterance leaks
    // into the next one.
    bool const reopen = std::exchange(m_reopen, false);
    auto const pending = std::exchange(m_pending_start, std::nullopt);
    auto const queued = std::exchange(m_queued_start, std::nullopt);
    if (pending && *pending < m_segment_end) {
        push_event_with_speech_vad_samples(events, SpeechEvent::segment_end);
        events.back().start = *pending;
        events.back().end = m_segment_end;
        // Copied before the trim below releases these samples. Audio already dropped after an
        // interim is not included, so this can be shorter than start to end.
        events.back().audio = raw_range(*pending, m_segment_end);
        events.back().close = m_pending_close;
        m_last_segment = std::pair { *pending, m_segment_end };
        m_last_close = m_pending_close;
    }
    m_segment_open = false;
    m_pending_close.reset();
    m_cursor = m_segment_end;
    m_speech_vad_samples = 0;
    m_stats.max_probability_since_segment = 0.0f;
    // Keeps the pre-roll before the end, and more if a queued start lies further back: end 100000
    // and pre-roll 4800 give 95200, but a queued start at 93000 moves the trim to 93000.
    std::uint64_t trim_to = sat_sub(m_segment_end, m_pre_roll_samples);
    if (queued && !reopen)
        trim_to = std::min(trim_to, *queued);
    trim_raw_buffer(trim_to);
    if (reopen) {
        // A split continues exactly at the previous end, so the two segments neither overlap nor
        // leave a gap.
        m_pending_start = m_segment_end;
        m_cursor = m_segment_end;
        m_stats.utterance_max_probability = m_stats.latest_probability;
    } else if (queued) {
        m_pending_start = *queued;
        m_cursor = *queued;
    }
}

// m_raw_base is the stream position of m_raw[0]. With base 1000, 500 samples held and index 1200,
// 200 are dropped and 300 stay. The callers pass no index above m_received; a larger one would
// shift the position of samples added later.
void SpeechSession::trim_raw_buffer(std::uint64_t absolute_index)
{
    if (m_raw_base >= absolute_index)
        return;
    std::uint64_t const drop = std::min<std::uint64_t>(m_raw.size(), absolute_index - m_raw_base);
    m_raw.erase(m_raw.begin(), m_raw.begin() + static_cast<std::ptrdiff_t>(drop));
    m_raw_base = absolute_index;
}

// Clips the request to the held audio: with base 1000 and 500 samples held, 900 to 1200 yields 200
// samples. A range wholly outside yields an empty vector.
std::vector<float> SpeechSession::raw_range(std::uint64_t from, std::uint64_t to) const
{
    std::uint64_t const held_end = m_raw_base + m_raw.size();
    from = std::max(from, m_raw_base);
    to = std::min(to, held_end);
    if (from >= to)
        return {};
    auto const first = m_raw.begin() + static_cast<std::ptrdiff_t>(from - m_raw_base);
    return std::vector<float>(first, first + static_cast<std::ptrdiff_t>(to - from));
}

std::uint64_t SpeechSession::to_native(std::uint64_t index_16k) const
{
    if (m_native_rate == 0)
        return index_16k;
    // Adding half the divisor rounds to the nearest sample: 512 at 44100 Hz is 1411.2 and gives
    // 1411. The product is formed in 128 bits because it can exceed 64.
    unsigned __int128 const native = (static_cast<unsigned __int128>(index_16k) * m_native_rate + 8000) / 16000;
    return native > u64_max ? u64_max : static_cast<std::uint64_t>(native);
}

} // namespace palavo::vad
