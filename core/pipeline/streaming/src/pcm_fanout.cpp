/*
 * Delivers each captured chunk to the registered feeds. The level callback runs first, before the
 * lock; then, under the feed list's mutex, every eligible feed gets its archive offer and one send
 * attempt. Closed feeds leave the list during the same walk. Drops are tallied under the lock and
 * logged after it is released.
 */
#include <palavo/streaming/pcm_fanout.h>

#include <cmath>

#include <fmt/format.h>

#include <palavo/audio/pcm.h>
#include <palavo/base/log.h>

namespace palavo::streaming {

std::string CaptureSubscriberId::debug_string() const { return fmt::format("CaptureSubscriberId({})", value); }

// Non-finite samples add nothing to the sum but still count in the divisor: {1, NaN} gives
// sqrt(1/2), about 0.71.
float chunk_rms(std::span<float const> chunk)
{
    if (chunk.empty())
        return 0.0f;
    double sum = 0.0;
    for (float const x : chunk) {
        if (std::isfinite(x))
            sum += static_cast<double>(x) * static_cast<double>(x);
    }
    return static_cast<float>(std::sqrt(sum / static_cast<double>(chunk.size())));
}

void PcmFanout::operator()(std::span<float const> chunk) const
{
    if (level_callback && *level_callback)
        (*level_callback)(chunk_rms(chunk));

    // The 16-bit form is made once per chunk, and only when an archive wants it;
    // the buffer lives with the audio thread so steady chunks do not allocate.
    thread_local std::vector<std::int16_t> pcm16;
    bool converted = false;

    std::uint64_t dropped = 0;
    {
        std::lock_guard lock(feeds->mutex);
        bool const drop_channels = channel_capture_should_drop && channel_capture_should_drop();
        auto& list = feeds->feeds;
        for (auto it = list.begin(); it != list.end();) {
            // A feed skipped here gets neither the archive offer nor the send, and the skip does
            // not count as a drop.
            if (drop_channels && it->kind == CaptureSubscriberKind::AgentChannel) {
                ++it;
                continue;
            }
            if (it->archive) {
                if (!converted) {
                    pcm16.resize(chunk.size());
                    audio::convert_mono_f32_to_i16(chunk, pcm16);
                    converted = true;
                }
                // Offered ahead of the send, so a full channel does not cost the archive this
                // chunk.
                it->archive->offer(pcm16);
            }
            switch (it->sender.try_send(chunk)) {
            case audio::PcmSender::SendResult::sent:
                ++it;
                break;
            case audio::PcmSender::SendResult::full:
                ++dropped;
                ++it;
                break;
            case audio::PcmSender::SendResult::closed:
                // erase returns the following feed, so advancing here too would skip one.
                it = list.erase(it);
                break;
            }
        }
    }
    if (dropped != 0) {
        auto const before = dropped_chunks->fetch_add(dropped);
        auto const total = before + dropped;
        if (before == 0 || total % 50 == 0)
            log::warn("palavo::audio", "Audio callback: channel full, dropped {} chunk(s)", total);
    }
}

} // namespace palavo::streaming
