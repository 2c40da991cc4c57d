/*
 * Builds, writes and reads WAV data, and cuts sample windows out of takes. WavWriter collects
 * samples behind a provisional header and hands them to the file; flush() or finalize() must
 * follow, because only they rewrite the header to count the samples. WavReader walks the chunks
 * once in open() and then serves 16-bit samples through a buffer, where descriptor, buffer and
 * position have to move together. The free functions at the end put path handling, format checks
 * and error context around these two classes.
 */
#include <palavo/audio/audio_read_lease.h>
#include <palavo/audio/wav.h>
#include <palavo/base/os_error.h>
#include <palavo/config/runtime/paths.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace palavo::audio {

namespace {

// 12 bytes of RIFF head, 24 of fmt chunk with its head, and 8 of data chunk head.
constexpr std::size_t header_bytes = 44;
// Bytes of samples kept in memory before the writer hands them to the file
// even without a flush.
constexpr std::size_t writer_buffer_bytes = 256 * 1024;
// Holds 32768 samples of 16 bits, so reading sample by sample does not cost a system call each
// time.
constexpr std::size_t reader_buffer_bytes = 64 * 1024;
// A header with more chunks than this before "data" is not a WAV we read.
constexpr int max_header_chunks = 64;
// Bounds the allocation that open() makes from a size found in the file.
constexpr std::uint32_t max_fmt_bytes = 1024;

// Stores the low byte first by shifting, so the result does not depend on the byte order of the
// host: 0x1234 becomes 34 12.
void put_u16(char* out, std::uint16_t value)
{
    out[0] = char(value & 0xFF);
    out[1] = char(value >> 8);
}

void put_u32(char* out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = char((value >> (8 * i)) & 0xFF);
}

std::uint16_t get_u16(unsigned char const* in) { return std::uint16_t(in[0] | (in[1] << 8)); }
std::uint32_t get_u32(unsigned char const* in)
{
    // Each byte is widened before the shift; a plain unsigned char would be promoted to int, and a
    // high top byte shifted by 24 would not fit it.
    return std::uint32_t(in[0]) | (std::uint32_t(in[1]) << 8) | (std::uint32_t(in[2]) << 16) | (std::uint32_t(in[3]) << 24);
}

// The 44-byte header of integer PCM (format 1) or IEEE float (format 3).
std::array<char, header_bytes> pcm16_header(WavSpec const& spec, std::uint64_t data_bytes)
{
    std::uint16_t const sample_bytes = spec.bits_per_sample / 8;
    std::array<char, header_bytes> h {};
    // Narrows to 32 bits, so data_bytes plus 36 has to fit there. Callers compare with
    // wav_max_data_bytes before they get here.
    auto data = std::uint32_t(data_bytes);
    std::copy_n("RIFF", 4, h.data());
    // The RIFF size leaves out its own first 8 bytes. 1000 mono 16-bit samples give 2000 data
    // bytes, a RIFF size of 2036 and a file of 2044 bytes.
    put_u32(h.data() + 4, 36 + data);
    std::copy_n("WAVE", 4, h.data() + 8);
    std::copy_n("fmt ", 4, h.data() + 12);
    put_u32(h.data() + 16, 16);
    put_u16(h.data() + 20, spec.is_float ? 3 : 1);
    put_u16(h.data() + 22, spec.channels);
    put_u32(h.data() + 24, spec.sample_rate);
    // Saturated: a rate no reader plays still gets a header, not a wrapped byte rate.
    put_u32(h.data() + 28,
        std::uint32_t(std::min<std::uint64_t>(std::uint64_t(spec.sample_rate) * spec.channels * sample_bytes, 0xFFFFFFFFull)));
    put_u16(h.data() + 32, std::uint16_t(spec.channels * sample_bytes));
    put_u16(h.data() + 34, spec.bits_per_sample);
    std::copy_n("data", 4, h.data() + 36);
    put_u32(h.data() + 40, data);
    return h;
}

// Writes `size` bytes at `offset`, again after an interrupted or a short
// write; `written` counts the bytes that reached the file, also when a write
// failed.
Result<void> pwrite_all(int fd, char const* bytes, std::size_t size, std::uint64_t offset, std::size_t& written)
{
    written = 0;
    while (written < size) {
        // pwrite leaves the descriptor's position alone, so the header can be rewritten at 0
        // without disturbing where samples go next.
        auto n = ::pwrite(fd, bytes + written, size - written, off_t(offset + written));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return err(os_error(errno, "write"));
        }
        written += std::size_t(n);
    }
    return {};
}

// Either fills the whole range or fails. A file that ends early is reported as corrupt, which sets
// it apart from a failing read.
Result<void> read_exact(int fd, void* out, std::size_t size)
{
    auto* bytes = static_cast<char*>(out);
    while (size > 0) {
        auto n = ::read(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return err(os_error(errno, "read"));
        }
        if (n == 0)
            return err(ErrorKind::corrupt, "unexpected end of file");
        bytes += n;
        size -= std::size_t(n);
    }
    return {};
}

std::string debug_path(fs::path const& path) { return fmt::format("\"{}\"", path.string()); }

// The header of a whole mono 16-bit WAV of `count` samples, with room for them.
Result<std::string> pcm16_wav_header(std::size_t count, std::uint32_t sample_rate)
{
    if (sample_rate == 0)
        return err(ErrorKind::invalid_argument, "WAV sample rate must be positive");
    std::uint64_t const data_bytes = std::uint64_t(count) * 2;
    if (data_bytes > wav_max_data_bytes)
        return err(ErrorKind::too_large, "WAV input of {} samples is too large", count);
    auto const header = pcm16_header(WavSpec { 1, sample_rate, 16, false }, data_bytes);
    std::string out;
    // Reserves header and samples together, so the appending callers do not reallocate.
    out.reserve(header_bytes + std::size_t(data_bytes));
    out.append(header.data(), header.size());
    return out;
}

void append_i16(std::string& out, std::int16_t sample)
{
    char bytes[2];
    put_u16(bytes, std::uint16_t(sample));
    out.append(bytes, 2);
}

} // namespace

Result<std::string> pcm16_wav(std::span<std::int16_t const> samples, std::uint32_t sample_rate)
{
    auto out = TRY(pcm16_wav_header(samples.size(), sample_rate));
    for (auto sample : samples)
        append_i16(out, sample);
    return out;
}

Result<std::string> pcm16_wav(std::span<float const> samples, std::uint32_t sample_rate)
{
    auto out = TRY(pcm16_wav_header(samples.size(), sample_rate));
    for (float sample : samples) {
        // One NaN or infinity fails the whole call. The test has to come first, since clamping
        // passes NaN through and lround has no defined value for it.
        if (!std::isfinite(sample))
            return err(ErrorKind::invalid_argument, "WAV input holds a non-finite sample");
        // Scales by 32767 on both sides, so -1.0 becomes -32767 and -32768 is not produced. Louder
        // input is clamped to full scale, and 0.5 gives 16383.5, which lround takes to 16384.
        append_i16(out, static_cast<std::int16_t>(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32767.0f)));
    }
    return out;
}

WavWriter::WavWriter(UniqueFd file, WavSpec spec)
    : m_file(std::move(file))
    , m_spec(spec)
{
    // The header is queued as the first bytes of the buffer with a data size of 0. It reaches the
    // file together with the first samples, or alone if flush() comes first.
    auto header = pcm16_header(m_spec, 0);
    m_buffer.assign(header.data(), header.size());
}

WavWriter WavWriter::start(UniqueFd file, std::uint32_t sample_rate, std::uint16_t channels)
{
    return WavWriter(std::move(file), WavSpec { channels, sample_rate, 16, false });
}

WavWriter WavWriter::start_float(UniqueFd file, std::uint32_t sample_rate, std::uint16_t channels)
{
    return WavWriter(std::move(file), WavSpec { channels, sample_rate, 32, true });
}

Result<void> WavWriter::write_sample(std::int16_t sample) { return write_samples(std::span(&sample, 1)); }

// Makes room for count samples of width bytes and returns where to put them. The size limit is
// tested before anything changes, so a refusal leaves the writer as it was. The pointer holds
// until the buffer is next changed, and the samples are not counted until accept().
Result<char*> WavWriter::reserve(std::size_t count, std::size_t width)
{
    if ((m_samples + count) * width > wav_max_data_bytes)
        return err(ErrorKind::too_large, "WAV data would exceed the 4 GiB RIFF size limit");
    auto old = m_buffer.size();
    m_buffer.resize(old + count * width);
    return m_buffer.data() + old;
}

// An error here does not mean the samples were turned down: they are counted, and the bytes not
// yet in the file remain in the buffer. Passing the same samples again would store them twice.
Result<void> WavWriter::accept(std::size_t count)
{
    m_samples += count;
    if (m_buffer.size() >= writer_buffer_bytes)
        return write_out();
    return {};
}

Result<void> WavWriter::write_float_samples(std::span<float const> samples)
{
    if (!m_spec.is_float)
        return err(ErrorKind::invalid_argument, "float samples for a 16-bit WAV writer");
    char* out = TRY(reserve(samples.size(), 4));
    for (float s : samples) {
        std::uint32_t bits;
        // Copies the bit pattern of the float, so values such as NaN or infinity are stored
        // unchanged.
        std::memcpy(&bits, &s, 4);
        put_u32(out, bits);
        out += 4;
    }
    return accept(samples.size());
}

Result<void> WavWriter::write_samples(std::span<std::int16_t const> samples)
{
    if (m_spec.is_float)
        return err(ErrorKind::invalid_argument, "16-bit samples for a float WAV writer");
    char* out = TRY(reserve(samples.size(), 2));
    for (auto s : samples) {
        put_u16(out, std::uint16_t(s));
        out += 2;
    }
    return accept(samples.size());
}

Result<void> WavWriter::write_out()
{
    std::size_t done = 0;
    auto written = pwrite_all(m_file.get(), m_buffer.data(), m_buffer.size(), m_file_offset, done);
    // Advanced on failure too, in step with the erase below. If 600 of 1000 bytes got out, the
    // next attempt writes the other 400 right behind them.
    m_file_offset += done;
    if (!written) {
        // Bytes that did reach the file stay counted; the header is not
        // touched, so it keeps describing the last flushed samples only.
        m_buffer.erase(0, done);
        return written;
    }
    m_buffer.clear();
    m_header_pending = false;
    return {};
}

Result<void> WavWriter::flush()
{
    if (!m_file.valid())
        return err(ErrorKind::invalid_argument, "WAV writer is closed");
    // Samples go first and the header second. If the process ends in between, the header counts
    // too few samples and the file stays readable; the other order would promise samples that are
    // not there. Nothing is synced to the disk here.
    TRY(write_out());
    auto header = pcm16_header(m_spec, m_samples * (m_spec.bits_per_sample / 8));
    std::size_t written = 0;
    TRY(pwrite_all(m_file.get(), header.data(), header.size(), 0, written));
    m_flushed_samples = m_samples;
    return {};
}

Result<void> WavWriter::finalize()
{
    // Interleaved data must end on a whole frame: 3 samples in a stereo file are refused. The
    // channel count must not be 0, as it is the divisor.
    if (m_samples % m_spec.channels != 0)
        return err(ErrorKind::invalid_argument, "WAV data ends inside a sample frame");
    return flush();
}

// Takes over the descriptor and leaves it at the first sample, so reading can begin without a
// seek. The data size is taken from the header and not compared with the file; a file that is too
// short shows up when its samples are read.
Result<WavReader> WavReader::open(UniqueFd file)
{
    WavReader reader(std::move(file));
    int fd = reader.m_file.get();
    // The descriptor may have been used before, so the position is set explicitly.
    if (::lseek(fd, 0, SEEK_SET) < 0)
        return err(os_error(errno, "seek"));
    unsigned char riff[12];
    TRY(read_exact(fd, riff, sizeof riff));
    if (std::string_view(reinterpret_cast<char*>(riff), 4) != "RIFF" || std::string_view(reinterpret_cast<char*>(riff) + 8, 4) != "WAVE")
        return err(ErrorKind::corrupt, "not a RIFF/WAVE file");
    reader.m_riff_size = get_u32(riff + 4);
    std::uint64_t offset = 12;
    bool have_fmt = false;
    for (int chunk = 0; chunk < max_header_chunks; ++chunk) {
        unsigned char head[8];
        TRY(read_exact(fd, head, sizeof head));
        offset += 8;
        std::string_view id(reinterpret_cast<char*>(head), 4);
        auto size = get_u32(head + 4);
        if (id == "fmt ") {
            if (size < 16 || size > max_fmt_bytes)
                return err(ErrorKind::corrupt, "fmt chunk of {} bytes", size);
            // RIFF chunks are padded to an even length: a size of 17 occupies 18 bytes. The pad
            // byte is read along so that the next chunk head is found.
            std::vector<unsigned char> fmt(size + (size & 1));
            TRY(read_exact(fd, fmt.data(), fmt.size()));
            offset += fmt.size();
            auto tag = get_u16(fmt.data());
            reader.m_spec.channels = get_u16(fmt.data() + 2);
            reader.m_spec.sample_rate = get_u32(fmt.data() + 4);
            reader.m_spec.bits_per_sample = get_u16(fmt.data() + 14);
            if (tag == 0xFFFE) {
                if (size < 40)
                    return err(ErrorKind::corrupt, "extensible fmt chunk of {} bytes", size);
                // The extensible format keeps the real tag in the first two bytes of its
                // sub-format field, at byte 24, hence the minimum of 40 bytes.
                tag = get_u16(fmt.data() + 24);
            }
            if (tag != 1 && tag != 3)
                return err(ErrorKind::unsupported, "unsupported WAV format tag {}", tag);
            reader.m_spec.is_float = tag == 3;
            auto bits = reader.m_spec.bits_per_sample;
            // Zero channels or a width below one byte would become a zero divisor in the sample
            // arithmetic of this class.
            if (reader.m_spec.channels == 0 || bits == 0 || bits % 8 != 0 || bits > 64)
                return err(ErrorKind::corrupt, "invalid WAV format (channels={}, bits={})", reader.m_spec.channels, bits);
            have_fmt = true;
        } else if (id == "data") {
            if (!have_fmt)
                return err(ErrorKind::corrupt, "WAV data chunk precedes its fmt chunk");
            reader.m_data_offset = offset;
            // Rounds down, so 5 data bytes of 16-bit samples count as 2.
            reader.m_len = size / (reader.m_spec.bits_per_sample / 8);
            return reader;
        } else {
            std::uint64_t skip = std::uint64_t(size) + (size & 1);
            // Seeking past the end of the file does not fail; the next chunk head read then
            // reports the early end.
            if (::lseek(fd, off_t(skip), SEEK_CUR) < 0)
                return err(os_error(errno, "seek"));
            offset += skip;
        }
    }
    return err(ErrorKind::corrupt, "no WAV data chunk within {} chunks", max_header_chunks);
}

// A frame past the end is clamped to it, so the next read reports the end of the data and not an
// error.
Result<void> WavReader::seek(std::uint64_t frame)
{
    auto sample = std::min(m_len, frame * m_spec.channels);
    auto bytes = sample * (m_spec.bits_per_sample / 8);
    if (::lseek(m_file.get(), off_t(m_data_offset + bytes), SEEK_SET) < 0)
        return err(os_error(errno, "seek"));
    m_position = sample;
    // Buffered bytes belong to the old position and would be served first if they stayed.
    m_buffer.clear();
    m_buffer_pos = 0;
    return {};
}

// Drops the consumed bytes and tops the buffer up with one read. It returns the bytes now
// available, possibly fewer than asked for; an odd leftover byte is kept and completed. The factor
// 2 ties it to 16-bit samples, which next_i16() checks before calling.
Result<std::size_t> WavReader::fill()
{
    m_buffer.erase(0, m_buffer_pos);
    m_buffer_pos = 0;
    std::uint64_t declared = (m_len - m_position) * 2;
    // Stops at the counted end of the data: with 10 samples left it asks for 20 bytes, so chunks
    // behind the data are not taken for samples.
    std::size_t want = std::size_t(std::min<std::uint64_t>(reader_buffer_bytes, declared));
    if (want <= m_buffer.size())
        return m_buffer.size();
    auto old = m_buffer.size();
    m_buffer.resize(want);
    for (;;) {
        auto n = ::read(m_file.get(), m_buffer.data() + old, want - old);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved before the resize, which could change errno.
            int error = errno;
            m_buffer.resize(old);
            return err(os_error(error, "read"));
        }
        m_buffer.resize(old + std::size_t(n));
        return m_buffer.size();
    }
}

// Has three outcomes: a sample, an empty optional at the counted end of the data, or an error,
// among them a file that ends before its header says so.
Result<std::optional<std::int16_t>> WavReader::next_i16()
{
    if (m_spec.bits_per_sample != 16 || m_spec.is_float)
        return err(ErrorKind::unsupported, "WAV samples are not 16-bit integers");
    if (m_position >= m_len)
        return std::optional<std::int16_t> {};
    if (m_buffer.size() - m_buffer_pos < 2) {
        auto available = TRY(fill());
        if (available < 2)
            return err(ErrorKind::corrupt, "unexpected end of file");
    }
    auto const* bytes = reinterpret_cast<unsigned char const*>(m_buffer.data() + m_buffer_pos);
    m_buffer_pos += 2;
    ++m_position;
    return std::optional<std::int16_t>(std::int16_t(get_u16(bytes)));
}

Result<std::vector<std::int16_t>> WavReader::read_i16(std::uint64_t count)
{
    std::vector<std::int16_t> out;
    // Reserve only what the file can physically hold, so a lying header cannot
    // make us allocate more than the file's size.
    struct stat st {};
    // A failed fstat merely skips the reservation; the vector then grows as samples arrive.
    if (::fstat(m_file.get(), &st) == 0) {
        std::uint64_t physical = std::uint64_t(st.st_size) > m_data_offset ? (std::uint64_t(st.st_size) - m_data_offset) / 2 : 0;
        out.reserve(std::size_t(std::min({ count, m_len - m_position, physical })));
    }
    // Asking for more than is left returns a shorter vector and no error, so callers that need an
    // exact count compare the size.
    for (std::uint64_t i = 0; i < count; ++i) {
        auto sample = TRY(next_i16());
        if (!sample)
            break;
        out.push_back(*sample);
    }
    return out;
}

Result<bool> WavReader::has_trailing_bytes()
{
    struct stat st {};
    if (::fstat(m_file.get(), &st) != 0)
        return err(os_error(errno, "stat"));
    // Whatever follows the counted samples makes this true, a further chunk or a pad byte
    // included.
    return std::uint64_t(st.st_size) > m_data_offset + m_len * (m_spec.bits_per_sample / 8);
}

Result<std::uint64_t> WavReader::physical_len()
{
    struct stat st {};
    if (::fstat(m_file.get(), &st) != 0)
        return err(os_error(errno, "stat"));
    std::uint64_t const sample_bytes = m_spec.bits_per_sample / 8;
    std::uint64_t const declared_end = m_data_offset + m_len * sample_bytes;
    // A RIFF size that reaches beyond the data means other chunks follow, so the extra bytes are
    // not samples and the header's count stands. The writer's own header ends exactly with its
    // data: 2036 + 8 equals 44 + 2000.
    if (std::uint64_t(m_riff_size) + 8 > declared_end)
        return m_len;
    std::uint64_t const size = std::uint64_t(st.st_size);
    std::uint64_t const frame_bytes = sample_bytes * m_spec.channels;
    // Whole frames only. A mono 16-bit file of 2145 bytes with its data at 44 has 2101 bytes
    // there, which makes 1050 samples even if the header counts 1000.
    std::uint64_t const frames = size > m_data_offset ? (size - m_data_offset) / frame_bytes : 0;
    // Does not go below the header's count, so a truncated file still fails on reading and does
    // not pass as a shorter take.
    return std::max(m_len, frames * m_spec.channels);
}

Result<void> WavReader::extend_to_physical_len()
{
    m_len = TRY(physical_len());
    return {};
}

Result<fs::path> takes_dir()
{
    auto path = config::config_dir() / "takes";
    std::error_code ec;
    // An existing directory is no error, so this can run before each take.
    fs::create_directories(path, ec);
    if (ec)
        return err(Error(ec.message(), error_kind_for_errno(ec.value()), ec.value())
                .context(fmt::format("failed to create take scratch directory {}", path.string())));
    return path;
}

Result<SampleWindow> slice_wav_i16(fs::path const& path, std::uint64_t start, std::uint64_t end, std::uint64_t pad_ms)
{
    return slice_wav_i16(path, start, end, pad_ms, config::config_dir());
}

Result<SampleWindow> slice_wav_i16(fs::path const& path, std::uint64_t start, std::uint64_t end, std::uint64_t pad_ms, fs::path const& audio_root)
{
    // Kept in a local so that the lease lasts until the samples have been read; the path it
    // returns is the one opened below.
    auto leased = TRY(AudioReadLease::acquire_for_path(audio_root, path));
    auto const& canonical = leased.path;

    // Gathered in a lambda so that the different ways of failing to open get the same context with
    // the path.
    auto opened = [&]() -> Result<WavReader> {
        int fd = ::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
        if (fd < 0)
            return err(os_error(errno, "open"));
        UniqueFd file(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return err(os_error(errno, "stat"));
        if (!S_ISREG(st.st_mode))
            return err(ErrorKind::invalid_argument, "not a regular file");
        return WavReader::open(std::move(file));
    }();
    if (!opened)
        return err(std::move(opened.error()).context(fmt::format("Failed to open WAV {}", canonical.string())));
    auto& reader = *opened;
    auto const& spec = reader.spec();
    if (spec.channels != 1 || spec.bits_per_sample != 16 || spec.is_float)
        return err(ErrorKind::unsupported, "WAV {} is not mono 16-bit PCM (channels={}, bits={})", canonical.string(), spec.channels, spec.bits_per_sample);
    if (start >= end)
        return err(ErrorKind::invalid_argument, "empty sample window [{}, {})", start, end);
    auto total = reader.len();
    // A start past the take is an error, while an end past it is cut to the last sample further
    // down.
    if (start >= total)
        return err(ErrorKind::invalid_argument, "sample window [{}, {}) starts past the take ({} samples)", start, end, total);

    auto limit = std::numeric_limits<std::uint64_t>::max();
    // Converts milliseconds to samples, rounding down: 100 ms at 48000 Hz is 4800, and 15 ms at
    // 44100 Hz is 661. A product that would overflow becomes the largest value, meaning the whole
    // take; the max() avoids dividing by a rate of 0.
    auto pad = pad_ms > limit / std::max<std::uint64_t>(spec.sample_rate, 1) ? limit : pad_ms * spec.sample_rate / 1000;
    // Both ends saturate and do not wrap. With a pad of 4800, a start of 10000 becomes 5200 and a
    // start of 2000 becomes 0. As start lies below both end and total, the padded window is not
    // empty.
    auto first = start > pad ? start - pad : 0;
    auto last = std::min(total, end > limit - pad ? limit : end + pad);

    if (auto sought = reader.seek(first); !sought)
        return err(std::move(sought.error()).context(fmt::format("Failed to seek WAV {}", canonical.string())));
    auto samples = reader.read_i16(last - first);
    if (!samples)
        return err(std::move(samples.error()).context("Failed to decode WAV sample"));
    if (samples->size() != last - first)
        return err(Error("unexpected end of file", ErrorKind::corrupt).context("Failed to decode WAV sample"));
    // Returns first along with the samples, since the padding may have been cut at the beginning
    // and the caller could not tell where the window starts.
    return SampleWindow { std::move(*samples), first, spec.sample_rate };
}

Result<void> write_wav_i16(fs::path const& path, std::span<std::int16_t const> samples, std::uint32_t sample_rate)
{
    // Replaces the content of an existing file, unlike write_wav_file(), which fails if the path
    // exists.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return err(os_error(errno, fmt::format("Failed to create WAV {}", path.string())));
    auto writer = WavWriter::start(UniqueFd(fd), sample_rate, 1);
    if (auto written = writer.write_samples(samples); !written)
        return err(std::move(written.error()).context("Failed to write WAV sample"));
    if (auto done = writer.finalize(); !done)
        return err(std::move(done.error()).context(fmt::format("Failed to finalize WAV {}", path.string())));
    return {};
}

Result<void> write_wav_file(fs::path const& path, std::span<std::int16_t const> samples, std::uint32_t sample_rate, std::uint16_t channels)
{
    // O_EXCL makes the creation fail on an existing path, so a recording is not overwritten;
    // recovery relies on this for its staging file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return err(os_error(errno, fmt::format("Failed to create WAV file at {}", debug_path(path))));
    UniqueFd file(fd);
    // Tested before a writer exists, because finalize() divides by the channel count.
    if (channels == 0 || sample_rate == 0)
        return err(Error(fmt::format("invalid WAV format (channels={}, rate={})", channels, sample_rate), ErrorKind::invalid_argument)
                .context(fmt::format("Failed to initialize WAV file at {}", debug_path(path))));
    auto writer = WavWriter::start(std::move(file), sample_rate, channels);
    if (auto written = writer.write_samples(samples); !written)
        return err(std::move(written.error()).context("Failed to write sample to WAV file"));
    if (auto done = writer.finalize(); !done)
        return err(std::move(done.error()).context("Failed to finalize WAV file"));
    return {};
}

} // namespace palavo::audio
