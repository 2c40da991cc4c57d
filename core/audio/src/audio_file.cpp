#include <palavo/audio/audio_file.h>
#include <palavo/audio/audio_read_lease.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/util/rooted.h>

#include <algorithm>
#include <fcntl.h>

namespace palavo::audio {

namespace {

Result<UniqueFd> open_leased(fs::path const& canonical)
{
    if (!canonical.has_parent_path() || !canonical.has_filename())
        return err(ErrorKind::invalid_argument, "{} is not a regular file", canonical.string());
    // Through the file's own parent, without blocking (a FIFO in place of the
    // file cannot stall the open) and without following a link put there.
    auto parent = TRY(util::open_root_dir(canonical.parent_path()));
    return util::open_beneath(parent.get(), canonical.filename(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
}

// Decodes the leased file with `decode` (decode_audio or its compact form).
template<typename Decode>
auto load_leased(fs::path const& path, fs::path const& audio_root, std::uint64_t max_samples, Decode decode)
    -> decltype(decode(0, path, DecodeOptions {}))
{
    // Checked before the lease: the lease's path lookup would stop at the NUL
    // and name another file.
    if (path.native().find('\0') != std::string::npos)
        return err(ErrorKind::invalid_argument, "audio path contains a NUL byte: {}", std::string_view(path.c_str()));
    auto leased = TRY(AudioReadLease::acquire_for_path(audio_root, path));
    auto file = TRY_CONTEXT(open_leased(leased.path), "Failed to open file: {}", leased.path.string());
    return decode(file.get(), leased.path, DecodeOptions { .max_samples = std::min(max_samples, sample_output_budget) });
}

} // namespace

Result<DecodedAudio> load_audio_file(fs::path const& path) { return load_audio_file(path, config::config_dir()); }

Result<DecodedAudio> load_audio_file(fs::path const& path, fs::path const& audio_root, std::uint64_t max_samples)
{
    return load_leased(path, audio_root, max_samples, decode_audio);
}

Result<CompactAudio> load_audio_file_compact(fs::path const& path, fs::path const& audio_root, std::uint64_t max_samples)
{
    return load_leased(path, audio_root, max_samples, decode_audio_compact);
}

} // namespace palavo::audio
