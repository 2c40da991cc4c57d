/*
 * Serves exact sample ranges of captured audio as float copies, from three places: a bounded
 * buffer of recent samples, a finished recording held wholly in memory, and an archive file
 * reached through its slot. Ranges are half open and counted from the start of the capture, and
 * one that cannot be served in full is refused, not shortened. Both archive paths check format and
 * length against what the caller expects before they hand out samples.
 */
#include <palavo/streaming/live_audio_buffer.h>

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>

#include <algorithm>
#include <limits>

#include <palavo/audio/wav.h>
#include <palavo/base/fs.h>

namespace palavo::streaming {

LiveAudioBuffer::LiveAudioBuffer(std::size_t capacity_samples)
    : m_capacity(std::max<std::size_t>(capacity_samples, 1))
{
}

LiveAudioBuffer LiveAudioBuffer::for_rate(std::uint32_t rate)
{
    return LiveAudioBuffer(static_cast<std::size_t>(rate) * live_audio_buffer_seconds);
}

void LiveAudioBuffer::push(std::span<float const> samples)
{
    if (samples.empty())
        return;
    m_samples.insert(m_samples.end(), samples.begin(), samples.end());
    auto const max = std::numeric_limits<std::uint64_t>::max();
    m_total = m_total > max - samples.size() ? max : m_total + samples.size();
    if (m_samples.size() > m_capacity) {
        std::size_t const drop = m_samples.size() - m_capacity;
        m_samples.erase(m_samples.begin(), m_samples.begin() + static_cast<std::ptrdiff_t>(drop));
        // m_first is the capture position of the oldest held sample and must move with each erase.
        // With capacity 5, pushes of 3 and 4 samples drop 2, leaving m_first at 2 and m_total at
        // 7.
        m_first += drop;
    }
}

std::optional<ResolvedAudioWindow> LiveAudioBuffer::window_by_samples(std::uint64_t start, std::uint64_t end) const
{
    // Samples already dropped make the request fail. Equal start and end pass and give an empty
    // window, even at m_total.
    if (end < start || start > m_total || end > m_total || start < m_first)
        return std::nullopt;
    auto const from = m_samples.begin() + static_cast<std::ptrdiff_t>(start - m_first);
    auto const to = m_samples.begin() + static_cast<std::ptrdiff_t>(end - m_first);
    return ResolvedAudioWindow { std::vector<float>(from, to), start, end };
}

Result<OwnedTerminalPcm> OwnedTerminalPcm::load(FinalizedPcmArchive const& archive, TerminalArchiveExpectation const& expected)
{
    auto file = TRY(open_regular_file(archive.wav_path, O_RDONLY));
    auto reader = TRY(audio::WavReader::open(std::move(file)));
    auto const& spec = reader.spec();
    if (spec.channels != 1 || spec.is_float || spec.bits_per_sample != 16 || spec.sample_rate != expected.sample_rate)
        return err("terminal archive must be recorder-native mono i16 at capture rate");
    // This compares the archive's own description; the WAV length is checked separately below,
    // since the two can disagree.
    if (archive.session_id != expected.session_id || archive.capture_epoch != expected.capture_epoch
        || archive.sample_rate != expected.sample_rate || archive.sample_count != expected.sample_count)
        return err("terminal archive identity/rate/sample-count mismatch");
    if (reader.len() != expected.sample_count)
        return err("terminal archive WAV length mismatch");
    // Read in blocks: the whole take is held once, as floats.
    OwnedTerminalPcm owned;
    owned.m_samples.reserve(expected.sample_count);
    constexpr std::uint64_t block = 65536;
    while (owned.m_samples.size() < expected.sample_count) {
        auto samples = TRY(reader.read_i16(std::min<std::uint64_t>(block, expected.sample_count - owned.m_samples.size())));
        // An empty read before the expected count would otherwise keep this loop running forever.
        if (samples.empty())
            return err("terminal archive WAV length mismatch");
        // Full positive scale maps to exactly 1.0, while -32768 lands slightly below -1.0.
        for (auto s : samples)
            owned.m_samples.push_back(static_cast<float>(s) / 32767.0f);
    }
    owned.m_rate = expected.sample_rate;
    owned.m_session_id = expected.session_id;
    owned.m_capture_epoch = expected.capture_epoch;
    return owned;
}

std::optional<ResolvedAudioWindow> OwnedTerminalPcm::window(std::uint64_t start, std::uint64_t end) const
{
    if (end < start || end > m_samples.size())
        return std::nullopt;
    return ResolvedAudioWindow { std::vector<float>(m_samples.begin() + static_cast<std::ptrdiff_t>(start),
                                     m_samples.begin() + static_cast<std::ptrdiff_t>(end)),
        start, end };
}

Result<ResolvedAudioWindow> speech_input_archive_window(audio::ArchiveSlot& archive, std::uint64_t capture_samples, std::uint64_t start,
    std::uint64_t end)
{
    // The slot is held while reading: the speech input hands the file over
    // (and removes it with its owner) under the same lock.
    std::lock_guard lock(archive.mutex);
    // This check comes first because end - start is unsigned and sizes the allocation below.
    if (!archive.file || end < start || end > archive.file->samples())
        return err("speech input archive range outside capture");
    auto file = open_regular_file(archive.file->path(), O_RDONLY | O_NONBLOCK);
    if (!file)
        return err("speech input archive truncated");
    auto reader = audio::WavReader::open(std::move(*file));
    if (!reader)
        return err("speech input archive format/count mismatch");
    auto const& spec = reader->spec();
    // The header must agree with both the slot's count and the caller's capture_samples, so that a
    // range is not read from a file of another length.
    if (spec.channels != 1 || !spec.is_float || spec.bits_per_sample != 32 || spec.sample_rate != speech_input_archive_rate
        || reader->len() != archive.file->samples() || reader->len() != capture_samples)
        return err("speech input archive format/count mismatch");
    ResolvedAudioWindow window { std::vector<float>(end - start), start, end };
    std::size_t const bytes = window.samples.size() * sizeof(float);
    std::size_t done = 0;
    auto* out = reinterpret_cast<char*>(window.samples.data());
    // Each sample takes four bytes, so start 100 lies 400 bytes past the beginning of the data.
    off_t const offset = static_cast<off_t>(reader->data_offset() + start * sizeof(float));
    while (done < bytes) {
        // pread may return fewer bytes than asked, so the loop continues from done; zero means the
        // file ended early and counts as truncation.
        ssize_t const n = ::pread(reader->fd(), out + done, bytes - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return err("speech input archive truncated");
        done += static_cast<std::size_t>(n);
    }
    // The spool is little-endian, as every host it runs on.
    static_assert(std::endian::native == std::endian::little);
    return window;
}

} // namespace palavo::streaming
