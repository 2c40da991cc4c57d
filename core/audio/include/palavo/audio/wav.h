// WAV files of the system: the 16-bit PCM writer that keeps a file valid after
// every flush (take archives), a bounded reader, and the small whole-file
// helpers (windows of a take, clips, the RAM-only take and recovery staging).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/base/fd.h>

namespace palavo::audio {

namespace fs = std::filesystem;

struct WavSpec {
    std::uint16_t channels { 1 };
    std::uint32_t sample_rate { 0 };
    std::uint16_t bits_per_sample { 16 };
    bool is_float { false };
};

// The largest data chunk a RIFF file can describe with its 32-bit sizes.
inline constexpr std::uint64_t wav_max_data_bytes = 0xFFFFFFFFull - 36;

// A whole mono 16-bit WAV in memory (the body of an upload, a window handed to
// a recogniser): the writer's 44-byte header, then the samples little-endian.
// A zero rate is refused ("WAV sample rate must be positive"), and so is more
// data than a RIFF file can describe ("WAV input of {n} samples is too large",
// before any sample is read).
Result<std::string> pcm16_wav(std::span<std::int16_t const> samples, std::uint32_t sample_rate);
// The same from float samples: each clamped to [-1, 1], scaled by 32767 and
// rounded half away from zero; a non-finite sample is refused ("WAV input
// holds a non-finite sample").
Result<std::string> pcm16_wav(std::span<float const> samples, std::uint32_t sample_rate);

// Writes 16-bit integer PCM (or, started with start_float, 32-bit IEEE float)
// with the standard 44-byte header. Samples are
// buffered in memory; `flush` writes them out and then rewrites the RIFF and
// data sizes, so a reader opening the file between flushes always sees a valid
// WAV of every flushed sample (the header never claims bytes not yet written).
// Never syncs to the device.
class WavWriter {
public:
    // Takes an open, empty, writable file; the header is buffered, not written.
    static WavWriter start(UniqueFd file, std::uint32_t sample_rate, std::uint16_t channels);
    // The same for 32-bit float samples (format 3).
    static WavWriter start_float(UniqueFd file, std::uint32_t sample_rate, std::uint16_t channels);

    WavWriter(WavWriter&&) noexcept = default;
    WavWriter& operator=(WavWriter&&) noexcept = default;

    Result<void> write_sample(std::int16_t sample);
    Result<void> write_samples(std::span<std::int16_t const> samples);
    // Only on a float writer (and 16-bit samples only on a 16-bit one).
    Result<void> write_float_samples(std::span<float const> samples);
    // Buffered bytes to the file, then the header sizes.
    Result<void> flush();
    // A final flush; the writer must not be used afterwards.
    Result<void> finalize();

    // Samples accepted so far (flushed or buffered).
    std::uint64_t samples_written() const { return m_samples; }
    // Samples whose bytes and header reached the file at the last successful flush.
    std::uint64_t samples_flushed() const { return m_flushed_samples; }
    int fd() const { return m_file.get(); }

private:
    WavWriter(UniqueFd file, WavSpec spec);
    // Room for `count` samples of `width` bytes at the buffer's end, or the
    // size limit's refusal.
    Result<char*> reserve(std::size_t count, std::size_t width);
    // Counts the samples just placed; writes the buffer out once it is full.
    Result<void> accept(std::size_t count);
    Result<void> write_out();

    UniqueFd m_file;
    WavSpec m_spec;
    std::string m_buffer;
    std::uint64_t m_file_offset { 0 }; // bytes already in the file
    std::uint64_t m_samples { 0 };
    std::uint64_t m_flushed_samples { 0 };
    bool m_header_pending { true };
};

// Reads a RIFF/WAVE file through an open descriptor. The header is parsed with
// bounds (chunk count, fmt size); sample counts come from the data chunk size.
class WavReader {
public:
    static Result<WavReader> open(UniqueFd file);

    WavReader(WavReader&&) noexcept = default;
    WavReader& operator=(WavReader&&) noexcept = default;

    WavSpec const& spec() const { return m_spec; }
    // Samples (all channels) that the header declares.
    std::uint64_t len() const { return m_len; }
    // Byte offset of the first sample and the file size when opened.
    std::uint64_t data_offset() const { return m_data_offset; }
    int fd() const { return m_file.get(); }

    // Positions the next read at sample frame `frame` (clamped to the end).
    Result<void> seek(std::uint64_t frame);
    // The next 16-bit sample, nothing at the end of the declared data; a file
    // that ends before its header says fails with "unexpected end of file".
    Result<std::optional<std::int16_t>> next_i16();
    // Up to `count` samples; fewer only when the declared data ends.
    Result<std::vector<std::int16_t>> read_i16(std::uint64_t count);
    // Whether any byte follows the declared data in the file.
    Result<bool> has_trailing_bytes();
    // Samples (whole frames) physically present from the data chunk's start
    // to the end of the file. A writer writes samples before it rewrites the
    // header that counts them, so a file whose writer was killed in between
    // holds more than len(). A file whose RIFF size covers bytes after the
    // declared data (a chunk that follows it) gets len().
    Result<std::uint64_t> physical_len();
    // Lets reads continue to physical_len() when that exceeds len().
    Result<void> extend_to_physical_len();

private:
    explicit WavReader(UniqueFd file)
        : m_file(std::move(file))
    {
    }
    Result<std::size_t> fill();

    UniqueFd m_file;
    WavSpec m_spec;
    std::uint64_t m_len { 0 };
    std::uint64_t m_data_offset { 0 };
    std::uint32_t m_riff_size { 0 };
    std::uint64_t m_position { 0 }; // next sample index
    std::string m_buffer;
    std::size_t m_buffer_pos { 0 };
};

// A window of a take: its samples, the capture index of the first one and the rate.
struct SampleWindow {
    std::vector<std::int16_t> samples;
    std::uint64_t start { 0 };
    std::uint32_t sample_rate { 0 };
};

// The data directory joined with "takes", created with its parents when missing.
Result<fs::path> takes_dir();

// Reads [start - pad, end + pad) of a mono 16-bit take, clamped to the file,
// under an audio read lease on the data directory.
Result<SampleWindow> slice_wav_i16(fs::path const& path, std::uint64_t start, std::uint64_t end, std::uint64_t pad_ms);
Result<SampleWindow> slice_wav_i16(fs::path const& path, std::uint64_t start, std::uint64_t end, std::uint64_t pad_ms, fs::path const& audio_root);

// Writes a mono 16-bit WAV, replacing an existing file (never through a final
// symbolic link). Created 0600: the file holds the user's speech.
Result<void> write_wav_i16(fs::path const& path, std::span<std::int16_t const> samples, std::uint32_t sample_rate);

// Writes a 16-bit WAV of `channels` interleaved channels to a new file
// (an existing file is an error and stays untouched). Created 0600.
Result<void> write_wav_file(fs::path const& path, std::span<std::int16_t const> samples, std::uint32_t sample_rate, std::uint16_t channels);

} // namespace palavo::audio
