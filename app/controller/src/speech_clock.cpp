/*
 * Tracks whether a channel's speaker is talking or quiet, and from that works out when the channel
 * has been silent long enough to seal. Sideband evidence is reduced to observations, `observe`
 * moves the phase, and the silence checks read it. Publishing is a separate step: `publish_to`
 * names a JSON file, `publish_now` rewrites it when the phase text changes, and `withdraw_now`
 * removes it. The class takes no lock itself, so callers that share a clock must guard it.
 */
#include <palavo/agent_channel/speech_clock.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <palavo/base/env.h>
#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/pipeline_contracts/engine_event.h>

namespace palavo::agent_channel {

namespace {
constexpr std::string_view log_target = "palavo::agent_channel";
}

fs::path channel_speech_now_path(fs::path const& bridge_home, std::uint8_t digit)
{
    return bridge_home / "runtime" / fmt::format("channel-speech-{}.json", unsigned(digit));
}

std::uint64_t channel_autoseal_secs()
{
    auto value = env_utf8("PALAVO_CHANNEL_AUTOSEAL_SECS");
    if (!value)
        return 5;
    auto text = trim(*value);
    std::uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The whole trimmed text must be a number that fits: "", "5s", "-1" and an overflowing value
    // all give 5. "0" is accepted and turns the silence seal off.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return 5;
    return seconds;
}

std::uint32_t utterance_silence_ms(float seconds)
{
    if (!std::isfinite(seconds) || seconds <= 0.0f)
        return 0;
    double const ms = std::round(double(seconds) * 1000.0);
    // Capped before the cast, since converting a double that does not fit is undefined. For normal
    // input, 1.25 seconds gives 1250.
    if (ms >= double(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return std::uint32_t(ms);
}

std::uint64_t since_epoch_ms(SystemTime time)
{
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    return ms < 0 ? 0 : std::uint64_t(ms);
}

SpeechObservation SpeechObservation::from_sideband(pipeline::SidebandEvidence const& evidence)
{
    SpeechObservation observation;
    if (std::holds_alternative<pipeline::SidebandEvidenceKind::SpeechStart>(evidence.kind.value))
        observation.kind = Kind::Speech;
    else if (std::holds_alternative<pipeline::SidebandEvidenceKind::SpeechEnd>(evidence.kind.value))
        observation.kind = Kind::Silence;
    // The capture the boundary belongs to; any session names a non-zero source.
    if (!evidence.range.session.empty())
        observation.source = std::hash<std::string> {}(evidence.range.session) | 1;
    // Capped instead of cut to 32 bits, where 4294967296 would wrap to 0, an epoch that `observe`
    // ignores.
    observation.capture_epoch = std::uint32_t(std::min<std::uint64_t>(evidence.range.capture_epoch, UINT32_MAX));
    observation.start = evidence.range.sample_start;
    observation.end = evidence.range.sample_end;
    observation.sequence = evidence.sequence;
    return observation;
}

void ChannelSpeechClock::observe(SpeechObservation const& o, SystemTime now)
{
    // Only a boundary at a single sample position counts, and it must name its source and epoch.
    if (o.kind == SpeechObservation::Kind::Other || o.source == 0 || o.capture_epoch == 0 || o.start != o.end)
        return;
    // The first accepted observation ties the clock to one source and epoch. After that the
    // sequence must rise and the position may not go back, so duplicates and late arrivals change
    // nothing.
    if (m_last && (o.source != m_last->source || o.capture_epoch != m_last->capture_epoch || o.sequence <= m_last->sequence
            || o.start < m_last->position))
        return;
    // Copied before the overwrite, because the silence case compares against the old position.
    auto const previous = m_last;
    m_last = Last { o.source, o.sequence, o.start, o.capture_epoch };
    if (o.kind == SpeechObservation::Kind::Speech) {
        m_phase = Speaking {};
        return;
    }
    // Quiet starts at the `now` passed in, not at the sample position. A further silence at the
    // same position keeps that start. One at another position, say 20000 after 16000, has no
    // speech between them, so the phase becomes unknown and the deadline is gone until speech is
    // followed by silence again.
    if (std::holds_alternative<Speaking>(m_phase))
        m_phase = Quiet { now };
    else if (std::holds_alternative<Quiet>(m_phase) && !(previous && previous->position == o.start))
        m_phase = Unknown {};
}

std::string_view ChannelSpeechClock::phase_text() const
{
    if (std::holds_alternative<Speaking>(m_phase))
        return "speaking";
    if (std::holds_alternative<Quiet>(m_phase))
        return "quiet";
    // With no phase measured, the text depends on whether any observation has been accepted yet.
    return m_last ? "unmeasured" : "fresh";
}

void ChannelSpeechClock::publish_to(fs::path path, std::uint8_t digit, std::string capture_id, SystemTime opened_at)
{
    m_target = Target { std::move(path), digit, std::move(capture_id), opened_at };
    // Forgets the last text, so the new target gets its file even when the phase is unchanged.
    m_published.reset();
    publish_now(opened_at);
}

void ChannelSpeechClock::publish_now(SystemTime now)
{
    if (!m_target)
        return;
    auto const text = std::string(phase_text());
    if (m_published == text)
        return;
    // Speaking and unmeasured carry the time of publishing; the other two phases have an earlier
    // start of their own.
    SystemTime since = now;
    if (text == "fresh")
        since = m_target->opened_at;
    else if (auto const* quiet = std::get_if<Quiet>(&m_phase))
        since = quiet->since;
    nlohmann::json row = { { "schema", speech_now_schema }, { "channel", std::to_string(m_target->digit) },
        { "session_id", m_target->capture_id }, { "phase", text }, { "since_ms", since_epoch_ms(since) }, { "pid", ::getpid() } };
    auto const directory = m_target->path.parent_path();
    auto const temp_name = fmt::format(".{}.{}.tmp", m_target->path.filename().string(), ::getpid());
    auto written = [&]() -> Result<void> {
        TRY(create_private_directories(directory));
        // A stale temporary of this process (a crash between write and rename) goes first: the create is exclusive.
        (void)::unlink((directory / temp_name).c_str());
        TRY(replace_file_atomic(m_target->path, row.dump() + "\n",
            AtomicWrite { .mode = 0600, .temp_name = temp_name, .exact_mode = true, .sync_directory = false }));
        return {};
    }();
    if (!written) {
        log::warn(log_target, "channel speech phase not published: {}", written.error());
        return;
    }
    // Recorded only after a successful write, so a failed one is tried again on the next call.
    m_published = text;
}

void ChannelSpeechClock::withdraw_now()
{
    if (m_target)
        (void)::unlink(m_target->path.c_str());
    m_target.reset();
}

bool ChannelSpeechClock::silence_due(SystemTime now, std::uint64_t autoseal_secs) const
{
    auto const* quiet = std::get_if<Quiet>(&m_phase);
    if (!quiet || autoseal_secs == 0)
        return false;
    // Whole seconds are counted, so 4.9 seconds is not yet due at 5. A clock that stepped back
    // counts as 0.
    auto const elapsed = now > quiet->since ? std::chrono::duration_cast<std::chrono::seconds>(now - quiet->since).count() : 0;
    return std::uint64_t(elapsed) >= autoseal_secs;
}

std::optional<SystemTime> ChannelSpeechClock::deadline(std::uint64_t autoseal_secs) const
{
    auto const* quiet = std::get_if<Quiet>(&m_phase);
    if (!quiet || autoseal_secs == 0)
        return std::nullopt;
    // A delay past what a time point holds is a deadline that never comes, not a wrapped one.
    auto const max_secs = std::chrono::duration_cast<std::chrono::seconds>(SystemTime::duration::max()).count();
    auto const since_secs = std::chrono::duration_cast<std::chrono::seconds>(quiet->since.time_since_epoch()).count();
    // The extra second covers the fraction lost when both times were cut to whole seconds. With a
    // maximum of 100 and a start at 40, delays from 59 up give the far end.
    if (autoseal_secs >= std::uint64_t(max_secs - since_secs - 1))
        return SystemTime::max();
    return quiet->since + std::chrono::seconds(std::int64_t(autoseal_secs));
}

} // namespace palavo::agent_channel
