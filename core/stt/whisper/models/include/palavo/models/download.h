// The download of the one offered model, "whisper-large-v3-turbo", file by
// file over HTTPS into the models directory. Valid files already present stay,
// files in the local Hugging Face cache are copied instead of fetched, and
// every file goes through "<name>.partial" beside its target: streamed under
// a size cap, validated, flushed and renamed over the target, so the target
// only ever holds the old file or the new one.
//
//   auto dir = TRY(download_default_whisper_model(
//       [](std::string_view name, std::uint64_t done, std::optional<std::uint64_t> total) { ... },
//       [&] { return cancel_requested.load(); }));
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <palavo/base/error.h>

namespace palavo::models {

namespace fs = std::filesystem;

inline constexpr std::string_view whisper_download_cancelled_message = "Whisper model download cancelled";
inline constexpr std::string_view whisper_download_user_agent = "palavo-whisper-download/0.18.0";
inline constexpr std::string_view mel_filters_source_path
    = "/openai/whisper/5f86d1d86363843179951550570367b37c5d6f78/whisper/assets/mel_filters.npz";

// The error of a cancelled download (kind cancelled).
Error whisper_download_cancelled();
// Whether the error is, or wraps, a cancelled download.
bool is_whisper_download_cancelled(Error const& error);

// (file name, bytes written so far, total when the server sent a length).
using DownloadProgress = std::function<void(std::string_view name, std::uint64_t written,
    std::optional<std::uint64_t> total)>;
// Polled before the request, while waiting and before every read.
using DownloadCancelled = std::function<bool()>;

// Where files come from. The hosts are settings of the build; tests point
// them at a loopback server and trust its certificate through `ca_file`.
// TLS verification is never off, and only https is spoken.
struct DownloadSources {
    std::string huggingface_base; // "https://huggingface.co"
    std::string github_raw_base;  // "https://raw.githubusercontent.com"
    std::optional<fs::path> ca_file;

    static DownloadSources defaults();
};

// The largest body accepted for each bundle file; none for any other name.
std::optional<std::uint64_t> download_size_cap(std::string_view file_name);

// An HTTPS client for the download: the user agent above, a 1800 s limit per
// request, at most 5 redirects (https only), credentials only to the origin
// of the first request.
class DownloadClient {
public:
    static Result<DownloadClient> create(DownloadSources sources);
    DownloadClient(DownloadClient&&) noexcept;
    DownloadClient& operator=(DownloadClient&&) noexcept;
    ~DownloadClient();

    DownloadSources const& sources() const;

    struct Impl;
    Impl& impl() { return *m_impl; }

private:
    explicit DownloadClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// The canonical bundle directory once complete. One download per target at a
// time: a second one fails at once.
Result<fs::path> download_default_whisper_model(DownloadProgress const& progress, DownloadCancelled const& cancelled,
    DownloadSources const& sources = DownloadSources::defaults());

// Copies what the Hugging Face cache holds for the default model into the
// target; whether the target is now a complete bundle.
Result<bool> complete_default_model_from_warm_cache(fs::path const& target);

Result<void> fetch_default_whisper_files(DownloadClient& client, fs::path const& target,
    DownloadProgress const& progress, DownloadCancelled const& cancelled);

// "{hf base}/{repo}/resolve/main/{file}", sent with `HF_TOKEN` as a bearer
// token when that is set and not blank.
Result<void> download_hf_file(DownloadClient& client, std::string_view repo, std::string_view file_name,
    fs::path const& destination, DownloadProgress const& progress, DownloadCancelled const& cancelled);
Result<void> download_url_file(DownloadClient& client, std::string_view url, std::string_view file_name,
    fs::path const& destination, DownloadProgress const& progress, DownloadCancelled const& cancelled);
Result<void> download_url_file_authenticated(DownloadClient& client, std::string_view url,
    std::string_view file_name, fs::path const& destination, DownloadProgress const& progress,
    DownloadCancelled const& cancelled, bool use_token, bool force);

// Validates one bundle file by its name.
Result<void> validate_model_file(std::string_view file_name, fs::path const& path);
// "<name>.partial" beside the path ("download.partial" without a file name).
fs::path partial_path(fs::path const& path);
// Flushes the source, renames it over the destination and flushes the
// directory; the destination is never deleted first.
Result<void> replace_file(fs::path const& source, fs::path const& destination);
// Copies the named files that validate from one bundle directory to another.
Result<void> copy_model_files(fs::path const& source_dir, fs::path const& destination_dir,
    std::span<std::string const> names);
// Removes the regular "*.partial" files directly in the directory.
void remove_partial_files(fs::path const& dir);
// Deletes the weight file other than `kept`.
Result<void> remove_other_weight_file(fs::path const& dir, std::string_view kept);

} // namespace palavo::models
