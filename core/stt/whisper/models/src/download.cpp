// The default model's download: libcurl over HTTPS with redirects followed by
// hand (https only, credentials kept to the first origin), bodies streamed
// under a per-file cap into a partial file that is validated, flushed and
// renamed into place.
#include <palavo/models/catalog.h>
#include <palavo/models/download.h>

#include <palavo/base/env.h>
#include <palavo/base/fd.h>
#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/whisper/bundle.h>

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef PALAVO_HF_BASE_URL
// A build may define its own base. download_hf_file puts a slash after it, so the value carries
// none at the end.
#define PALAVO_HF_BASE_URL "https://huggingface.co"
#endif
#ifndef PALAVO_GITHUB_RAW_BASE_URL
// The source path is appended to this with no separator in between.
#define PALAVO_GITHUB_RAW_BASE_URL "https://raw.githubusercontent.com"
#endif

namespace palavo::models {

namespace {

constexpr std::string_view log_target = "palavo::models::download";
// 256 KiB, requested as curl's receive buffer size.
constexpr std::size_t read_buffer_bytes = 262'144;
// Thirty minutes for one request including its body; each redirect hop starts a new allowance.
constexpr long request_timeout_secs = 1800;
constexpr int max_redirects = 5;
// The two names weights may have in a model directory. remove_other_weight_file uses the list to
// leave one of them.
constexpr std::array<std::string_view, 2> weight_names { "weights.safetensors", "model.safetensors" };

std::once_flag curl_once;

// Scheme, host and port of a URL, for the credential rule.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;

    // Host names compare without regard to case. Ports compare as text, which works because
    // origin_of fills in the scheme's default.
    bool same(Origin const& other) const
    {
        return scheme == other.scheme && iequals_ascii(host, other.host) && port == other.port;
    }
};

// Owns one curl URL handle. A copy would free the same handle twice, so keep it as a local and do
// not pass it by value.
struct UrlHandle {
    CURLU* url { curl_url() };
    ~UrlHandle() { curl_url_cleanup(url); }
    std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const
    {
        char* value = nullptr;
        // curl allocates the returned text, so it is copied into a string and released with
        // curl_free. An absent part comes back as nullopt.
        if (curl_url_get(url, part, &value, flags) != CURLUE_OK || !value)
            return std::nullopt;
        std::string out(value);
        curl_free(value);
        return out;
    }
};

Result<Origin> origin_of(std::string const& url)
{
    UrlHandle handle;
    if (curl_url_set(handle.url, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return err(ErrorKind::invalid_argument, "invalid URL {}", url);
    return Origin { handle.get(CURLUPART_SCHEME).value_or(""), handle.get(CURLUPART_HOST).value_or(""),
        handle.get(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("") };
}

// `location` resolved against `base`.
Result<std::string> resolve_location(std::string const& base, std::string const& location)
{
    UrlHandle handle;
    if (curl_url_set(handle.url, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK
        || curl_url_set(handle.url, CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
        return err(ErrorKind::invalid_argument, "invalid redirect location {}", location);
    auto resolved = handle.get(CURLUPART_URL);
    if (!resolved)
        return err(ErrorKind::invalid_argument, "invalid redirect location {}", location);
    return *resolved;
}

// A value that is blank after trimming counts as no token, so no empty credential is sent.
std::optional<std::string> hf_token()
{
    auto value = env_utf8("HF_TOKEN");
    return trimmed_non_empty(value);
}

// lstat makes a dangling link count as present, so cleanup still removes it.
bool file_present(fs::path const& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A file that is already gone counts as success; other unlink failures are reported.
Result<void> remove_if_present(fs::path const& path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return errno_error(fmt::format("remove {}", path.string()), errno);
    return {};
}

// The state of one transfer (one request of a redirect chain).
struct Transfer {
    std::string url;
    std::string name;
    fs::path partial;
    // Largest accepted body in bytes; a body of exactly this size passes.
    std::uint64_t cap { 0 };
    // Both point at the caller's function objects, which must outlive the transfer. The pointers
    // must be set before perform, while the functions behind them may be empty.
    DownloadProgress const* progress { nullptr };
    DownloadCancelled const* cancelled { nullptr };

    long status { 0 };
    // Content-Length when it parsed cleanly; otherwise empty, and then the cap alone bounds the
    // body.
    std::optional<std::uint64_t> declared;
    std::optional<std::string> location;
    bool headers_done { false };
    UniqueFd file;
    std::uint64_t written { 0 };
    // Why a callback stopped the transfer.
    std::optional<Error> stop;

    bool is_success() const { return status >= 200 && status < 300; }
    // Other 3xx codes, such as 304, are not listed and so end up as plain HTTP errors in the
    // caller.
    bool is_redirect() const { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

    bool cancel_requested() const { return *cancelled && (*cancelled)(); }

    // Called once the headers of a final (non-1xx) response are in.
    bool on_headers_complete()
    {
        headers_done = true;
        if (!is_success())
            return false; // redirects and errors carry no body we want
        // Refuses an oversized body before the partial file is created or a byte is stored.
        if (declared && *declared > cap) {
            stop = Error(fmt::format("{} declares {} bytes, over its {}-byte limit", name, *declared, cap),
                ErrorKind::too_large);
            return false;
        }
        if (auto made = create_partial(); !made) {
            stop = std::move(made.error());
            return false;
        }
        return true;
    }

    Result<void> create_partial()
    {
        // The result is not checked here because the open below fails, with its own context, if
        // the directory could not be made.
        std::error_code ec;
        fs::create_directories(partial.parent_path(), ec);
        // O_TRUNC discards what an earlier attempt left, so a download starts from byte zero and
        // is not resumed. O_NOFOLLOW refuses a link in the partial's place.
        auto fd = open_file(partial, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (!fd)
            return err(std::move(fd.error()).context(fmt::format("create partial {}", partial.string())));
        file = std::move(*fd);
        return {};
    }

    // curl calls this for one header line at a time. Returning a count other than n makes curl
    // abort the transfer, which is how redirects, errors and refused sizes stop before their body.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
    {
        auto& t = *static_cast<Transfer*>(user);
        std::size_t const n = size * count;
        // Trailers after a chunked body are not a second set of headers.
        if (t.headers_done)
            return n;
        std::string_view line(data, n);
        if (line.starts_with("HTTP/")) {
            // A new response (after a 1xx or a proxy): start over.
            t.status = 0;
            t.declared.reset();
            t.location.reset();
            auto space = line.find(' ');
            if (space != std::string_view::npos) {
                // Takes the three characters after the first space: "HTTP/1.1 206 Partial" builds
                // 2, 20, 206. A character that is not a digit counts as zero.
                auto code = line.substr(space + 1, 3);
                long value = 0;
                for (char c : code)
                    value = value * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);
                t.status = value;
            }
            return n;
        }
        auto trimmed = trim(line);
        // The blank line closes a header block. After a 1xx block the real response is still to
        // come, so the decision waits for it.
        if (trimmed.empty()) {
            if (t.status >= 100 && t.status < 200)
                return n;
            return t.on_headers_complete() ? n : 0;
        }
        auto colon = trimmed.find(':');
        if (colon == std::string_view::npos)
            return n;
        auto key = trim(trimmed.substr(0, colon));
        auto value = std::string(trim(trimmed.substr(colon + 1)));
        if (iequals_ascii(key, "content-length")) {
            std::uint64_t length = 0;
            bool ok = !value.empty();
            for (char c : value) {
                // The bound is checked before multiplying, so length * 10 + 9 still fits in 64
                // bits. A bad digit or an overlong number leaves declared empty instead of holding
                // a wrapped value.
                if (c < '0' || c > '9' || length > (UINT64_MAX - 9) / 10) {
                    ok = false;
                    break;
                }
                length = length * 10 + std::uint64_t(c - '0');
            }
            if (ok)
                t.declared = length;
        } else if (iequals_ascii(key, "location")) {
            t.location = value;
        }
        return n;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
    {
        auto& t = *static_cast<Transfer*>(user);
        std::size_t const n = size * count;
        // Body bytes are accepted only after a success response has opened the partial; otherwise
        // returning 0 aborts.
        if (!t.headers_done || !t.file)
            return 0;
        if (t.cancel_requested()) {
            t.stop = whisper_download_cancelled();
            return 0;
        }
        // Keep at most cap + 1 bytes: one byte past the cap proves the body too long.
        std::uint64_t const room = t.cap + 1 - t.written;
        // With a cap of 100, 90 bytes written and a chunk of 50, room is 11, so 11 bytes are
        // written and the total of 101 trips the check below. The subtraction cannot wrap, because
        // a transfer past its cap has already stopped.
        std::size_t const take = static_cast<std::size_t>(std::min<std::uint64_t>(n, room));
        if (auto wrote = write_all(t.file.get(), std::string_view(data, take)); !wrote) {
            t.stop = std::move(wrote.error()).context(fmt::format("write {}", t.partial.string()));
            return 0;
        }
        t.written += take;
        if (t.written > t.cap) {
            t.stop = Error(fmt::format("{} is larger than its {}-byte limit", t.name, t.cap), ErrorKind::too_large);
            return 0;
        }
        // Reported after the write, so the count covers bytes already handed to the file. The
        // total is empty when the server declared none.
        if (*t.progress)
            (*t.progress)(t.name, t.written, t.declared);
        return n;
    }

    // curl calls this even while no data arrives, so a cancel is noticed on a stalled connection
    // too. A nonzero return aborts the transfer.
    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        auto& t = *static_cast<Transfer*>(user);
        if (t.cancel_requested()) {
            t.stop = whisper_download_cancelled();
            return 1;
        }
        return 0;
    }
};

} // namespace

// Holds the one curl handle that successive requests reuse. perform changes its options, so a
// client must not run two downloads at once.
struct DownloadClient::Impl {
    DownloadSources sources;
    CURL* easy { nullptr };

    ~Impl()
    {
        if (easy)
            curl_easy_cleanup(easy);
    }

    // One GET. The body (for a 2xx answer) lands in `t.partial`.
    CURLcode perform(Transfer& t, std::optional<std::string> const& token)
    {
        // Clears the options of the previous request, including its headers and callback pointers,
        // while keeping curl's open connections for reuse.
        curl_easy_reset(easy);
        curl_easy_setopt(easy, CURLOPT_URL, t.url.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
        // Redirects are left to download_url_file_authenticated, which checks the scheme and
        // decides about the token at each hop.
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        if (sources.ca_file)
            curl_easy_setopt(easy, CURLOPT_CAINFO, sources.ca_file->c_str());
        // Keeps curl from using signals for timeouts, which would be a problem in a program with
        // several threads.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        // curl copies string options, so the temporary may die at the end of this statement.
        curl_easy_setopt(easy, CURLOPT_USERAGENT, std::string(whisper_download_user_agent).c_str());
        curl_easy_setopt(easy, CURLOPT_TIMEOUT, request_timeout_secs);
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, long(read_buffer_bytes));
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
        // Progress callbacks are off by default; without this line on_progress would not be
        // called.
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
        curl_slist* headers = nullptr;
        std::string authorization;
        if (token) {
            authorization = "Authorization: Bearer " + *token;
            // curl_slist_append copies the string, but the list itself is not copied by the handle
            // and has to live until the request ends.
            headers = curl_slist_append(headers, authorization.c_str());
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        }
        auto const code = curl_easy_perform(easy);
        // Detaches the list before it is freed, since the handle outlives this call and would
        // otherwise keep a dangling pointer.
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(headers);
        std::fill(authorization.begin(), authorization.end(), '\0');
        return code;
    }
};

Error whisper_download_cancelled()
{
    return Error(std::string(whisper_download_cancelled_message), ErrorKind::cancelled);
}

// Needs both the kind and the exact message somewhere in the chain, so a cancel is still
// recognised after context was added, while other errors of the cancelled kind are not mistaken
// for it.
bool is_whisper_download_cancelled(Error const& error)
{
    return error.is(ErrorKind::cancelled)
        && std::find(error.chain().begin(), error.chain().end(), whisper_download_cancelled_message)
        != error.chain().end();
}

DownloadSources DownloadSources::defaults()
{
    return { PALAVO_HF_BASE_URL, PALAVO_GITHUB_RAW_BASE_URL, std::nullopt };
}

// Also serves as the list of downloadable names: an unknown one gives nullopt and is refused
// before any request. Weights may take 4 GiB, which is 4294967296 bytes.
std::optional<std::uint64_t> download_size_cap(std::string_view name)
{
    if (name == "config.json")
        return whisper::config_read_limit;
    if (name == "tokenizer.json")
        return whisper::tokenizer_read_limit;
    if (name == "mel_filters.npz")
        return whisper::mel_filters_size;
    if (name == "weights.safetensors" || name == "model.safetensors")
        return std::uint64_t(4) << 30;
    return std::nullopt;
}

DownloadClient::DownloadClient(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}
DownloadClient::DownloadClient(DownloadClient&&) noexcept = default;
DownloadClient& DownloadClient::operator=(DownloadClient&&) noexcept = default;
// Impl is incomplete in users of the header, so the destructor and the moves are defined here,
// where unique_ptr can delete it.
DownloadClient::~DownloadClient() = default;

DownloadSources const& DownloadClient::sources() const
{
    return m_impl->sources;
}

Result<DownloadClient> DownloadClient::create(DownloadSources sources)
{
    // Global initialisation must happen once before handles are made, and call_once covers clients
    // created from several threads.
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    auto impl = std::make_unique<Impl>();
    impl->sources = std::move(sources);
    impl->easy = curl_easy_init();
    if (!impl->easy)
        return err(ErrorKind::unavailable, "curl_easy_init failed");
    return DownloadClient(std::move(impl));
}

// Stays in the destination's own directory, so the later rename does not cross filesystems:
// /m/config.json gives /m/config.json.partial. A path without a usable file name gives
// download.partial.
fs::path partial_path(fs::path const& path)
{
    auto name = path.filename().string();
    if (name.empty() || name == "." || name == "..")
        name = "download";
    return path.parent_path() / (name + ".partial");
}

// Checks the content by the artifact's logical name, not by the path, so a .partial file can be
// checked before it takes its final name.
Result<void> validate_model_file(std::string_view name, fs::path const& path)
{
    if (name == "config.json") {
        TRY(whisper::load_whisper_architecture(path));
        return {};
    }
    if (name == "tokenizer.json") {
        auto tokenizer = TRY(whisper::load_bounded_whisper_tokenizer(path));
        // A tokenizer that parses but lacks either marker is rejected as corrupt.
        for (auto token : { "<|startoftranscript|>", "<|endoftext|>" })
            if (!tokenizer.token_to_id(token))
                return err(ErrorKind::corrupt, "Whisper tokenizer {} is missing required token {}", path.string(),
                    token);
        return {};
    }
    if (name == "mel_filters.npz")
        return whisper::verify_mel_filters(path);
    if (name == "weights.safetensors" || name == "model.safetensors")
    {
        TRY(whisper::read_validated_tensor_shapes(path));
        return {};
    }
    return err(ErrorKind::unsupported, "unsupported Whisper model artifact: {}", name);
}

Result<void> replace_file(fs::path const& source, fs::path const& destination)
{
    {
        // Flushes the data before the rename; otherwise a crash could leave the final name on a
        // file whose content had not reached the disk.
        auto fd = TRY(open_file(source, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (::fsync(fd.get()) != 0)
            return errno_error(fmt::format("fsync {}", source.string()), errno);
    }
    // rename(2) swaps the name atomically: a crash leaves the old file or the
    // new one, never neither.
    if (::rename(source.c_str(), destination.c_str()) != 0)
        return errno_error(fmt::format("rename {} \u2192 {}", source.string(), destination.string()), errno);
    auto dir = destination.parent_path();
    // The rename itself becomes durable once the directory is flushed. An empty parent means the
    // current directory.
    TRY(fsync_directory(dir.empty() ? fs::path(".") : dir));
    return {};
}

// Best effort: a directory that cannot be read is ignored and a failed unlink is logged. Links and
// directories that end in .partial are left alone.
void remove_partial_files(fs::path const& dir)
{
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto const& path = it->path();
        if (path.extension() != ".partial" || !fs::is_regular_file(fs::symlink_status(path, ec)))
            continue;
        if (::unlink(path.c_str()) != 0)
            log::warn(log_target, "remove stale partial {} error={}", path.string(), std::strerror(errno));
    }
}

// Called after the kept file is in place, so a directory does not hold two sets of weights that
// may come from different models.
Result<void> remove_other_weight_file(fs::path const& dir, std::string_view kept)
{
    for (auto name : weight_names)
        if (name != kept) {
            auto path = dir / std::string(name);
            TRY_CONTEXT(remove_if_present(path), "remove stale Whisper weights {}", path.string());
        }
    return {};
}

// Copies what the source can offer. A missing directory, a missing file or an invalid source file
// is passed over and still returns success, so callers must check the destination afterwards. A
// failed copy or a rejected copied file is an error.
Result<void> copy_model_files(fs::path const& source_dir, fs::path const& destination_dir,
    std::span<std::string const> names)
{
    std::error_code ec;
    if (!fs::is_directory(source_dir, ec))
        return {};
    fs::create_directories(destination_dir, ec);
    if (ec)
        return err(Error::from_errno(destination_dir.string(), ec.value()).context(
            fmt::format("create {}", destination_dir.string())));
    for (auto const& name : names) {
        auto const source = source_dir / name;
        if (!fs::is_regular_file(source, ec))
            continue;
        if (auto valid = validate_model_file(name, source); !valid) {
            log::warn(log_target, "ignoring invalid cached model artifact source={} error={}", source.string(),
                valid.error().to_string());
            continue;
        }
        auto const destination = destination_dir / name;
        auto const partial = partial_path(destination);
        // The zero fallback is not reached for unknown names, because validate_model_file has
        // already refused them above.
        auto const cap = download_size_cap(name).value_or(0);
        auto copied = [&]() -> Result<void> {
            // Links are followed here, since hub snapshots usually link to files stored elsewhere
            // in the cache. The descriptor is checked again because the path may have changed
            // since the earlier test.
            auto from = TRY(open_file(source, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
            TRY(require_regular_file(from.get(), source.string()));
            auto to = TRY(open_file(partial, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
            auto bytes = TRY(copy_from_start(from.get(), to.get()));
            if (bytes > cap)
                return err(ErrorKind::too_large, "{} is larger than its {}-byte limit", name, cap);
            return {};
        }();
        if (!copied) {
            (void)remove_if_present(partial);
            return err(std::move(copied.error())
                    .context(fmt::format("copy {} \u2192 {}", source.string(), partial.string())));
        }
        // The copy is validated as well as the source, so a short copy or a source that changed
        // meanwhile does not replace the destination.
        if (auto valid = validate_model_file(name, partial); !valid) {
            (void)remove_if_present(partial);
            return err(std::move(valid.error()).context(fmt::format("validate copied {}", name)));
        }
        TRY(replace_file(partial, destination));
    }
    return {};
}

// Fetches one file through a partial: follow redirects, check the length, validate, then replace
// the destination. Until the rename an existing destination stays untouched, and fail removes the
// partial on the error paths that follow a transfer.
Result<void> download_url_file_authenticated(DownloadClient& client, std::string_view url, std::string_view name,
    fs::path const& destination, DownloadProgress const& progress, DownloadCancelled const& cancelled,
    bool use_token, bool force)
{
    if (cancelled && cancelled())
        return err(whisper_download_cancelled());
    auto const cap = download_size_cap(name);
    if (!cap)
        return err(ErrorKind::unsupported, "unsupported Whisper model artifact: {}", name);
    // A destination that already validates is reported as done without a request, so a repeated
    // run fetches just the files still lacking. force skips this test.
    if (!force && validate_model_file(name, destination)) {
        std::error_code ec;
        auto size = fs::file_size(destination, ec);
        if (progress)
            progress(name, ec ? 0 : size, std::nullopt);
        return {};
    }

    auto const token = use_token ? hf_token() : std::nullopt;
    // The token is tied to this origin for the whole chain; a hop is compared with it and not with
    // the hop before.
    auto const first = TRY(origin_of(std::string(url)));
    Transfer t;
    t.url = std::string(url);
    t.name = std::string(name);
    t.partial = partial_path(destination);
    t.cap = *cap;
    t.progress = &progress;
    t.cancelled = &cancelled;

    // Closes the partial before unlinking it. A failed unlink is logged so that the original error
    // is the one returned.
    auto const fail = [&](Error error) -> Result<void> {
        t.file.reset();
        if (file_present(t.partial) && ::unlink(t.partial.c_str()) != 0)
            log::warn(log_target, "remove cancelled partial {} error={}", t.partial.string(), std::strerror(errno));
        return err(std::move(error));
    };

    // hop counts redirects already followed. Five are allowed, which makes six requests at most; a
    // redirect answer at hop 5 fails.
    for (int hop = 0;; ++hop) {
        auto const here = TRY(origin_of(t.url));
        if (here.scheme != "https")
            return fail(Error(fmt::format("refusing non-https URL {}", t.url), ErrorKind::invalid_argument));
        // A credential goes only to the origin it was meant for.
        std::optional<std::string> const hop_token = here.same(first) ? token : std::nullopt;
        // One Transfer serves all hops, so the previous response must be cleared. With
        // headers_done still true, on_header would ignore the new response altogether.
        t.status = 0;
        t.declared.reset();
        t.location.reset();
        t.headers_done = false;
        t.written = 0;
        t.stop.reset();
        auto const code = client.impl().perform(t, hop_token);
        // Looked at before curl's code, because a callback that stops a transfer shows up there as
        // a generic abort. A cancel is returned without added context.
        if (t.stop) {
            if (t.stop->is(ErrorKind::cancelled))
                return fail(std::move(*t.stop));
            return fail(std::move(*t.stop).context(fmt::format("GET {}", t.url)));
        }
        // Also ahead of curl's code: on_header aborts on a redirect to skip its body, so curl
        // reports an error even though the answer is the expected one.
        if (t.headers_done && t.is_redirect()) {
            if (!t.location)
                return fail(Error(fmt::format("HTTP status {} without a location", t.status))
                        .context(fmt::format("HTTP error for {}", t.url)));
            if (hop >= max_redirects)
                return fail(Error(fmt::format("too many redirects for {}", url)));
            // Relative locations resolve against the URL of this hop, not the first one. The
            // scheme is checked at the top of the next turn.
            t.url = TRY(resolve_location(t.url, *t.location));
            continue;
        }
        if (t.headers_done && !t.is_success())
            return fail(
                Error(fmt::format("HTTP status {}", t.status)).context(fmt::format("HTTP error for {}", t.url)));
        // Reached for a success status or for no complete response at all, which is what decides
        // between the two contexts.
        if (code != CURLE_OK) {
            auto const message = fmt::format("{}", curl_easy_strerror(code));
            if (!t.headers_done)
                return fail(Error(message, ErrorKind::io).context(fmt::format("GET {}", t.url)));
            return fail(Error(message, ErrorKind::io).context(fmt::format("read body {}", t.url)));
        }
        break;
    }
    // Catches a body that differs from its declared length, for instance 900 bytes received of
    // 1000 declared, before time is spent on validation.
    if (t.declared && t.written != *t.declared)
        return fail(Error(fmt::format("{} ended after {} of {} declared bytes", name, t.written, *t.declared),
            ErrorKind::io));
    if (!t.file) {
        // An empty body never called back: the partial is made now.
        if (auto made = t.create_partial(); !made)
            return fail(std::move(made.error()));
    }
    // Closes the file before it is validated and renamed by path; replace_file opens it again to
    // flush it.
    t.file.reset();
    if (auto valid = validate_model_file(name, t.partial); !valid)
        return fail(std::move(valid.error()).context(fmt::format("validate downloaded {}", name)));
    if (auto replaced = replace_file(t.partial, destination); !replaced)
        return fail(std::move(replaced.error()));
    // The final report gives a total even if the server sent none, so a progress display can reach
    // its end.
    if (progress)
        progress(name, t.written, t.declared ? t.declared : std::optional<std::uint64_t>(t.written));
    return {};
}

Result<void> download_url_file(DownloadClient& client, std::string_view url, std::string_view name,
    fs::path const& destination, DownloadProgress const& progress, DownloadCancelled const& cancelled)
{
    return download_url_file_authenticated(client, url, name, destination, progress, cancelled, false, false);
}

Result<void> download_hf_file(DownloadClient& client, std::string_view repo, std::string_view name,
    fs::path const& destination, DownloadProgress const& progress, DownloadCancelled const& cancelled)
{
    // Asks for the main branch, so the content follows whatever that branch holds at the time.
    auto url = fmt::format("{}/{}/resolve/main/{}", client.sources().huggingface_base, repo, name);
    return download_url_file_authenticated(client, url, name, destination, progress, cancelled, true, false);
}

// Fetches the small files before the weights, so a problem with one of them shows before the large
// transfer starts. Files finished before a failure stay and are skipped on the next run.
Result<void> fetch_default_whisper_files(DownloadClient& client, fs::path const& target,
    DownloadProgress const& progress, DownloadCancelled const& cancelled)
{
    TRY(download_hf_file(client, default_model_repo, "config.json", target / "config.json", progress, cancelled));
    TRY(download_hf_file(client, default_tokenizer_repo, "tokenizer.json", target / "tokenizer.json", progress,
        cancelled));
    TRY(download_url_file(client, client.sources().github_raw_base + std::string(mel_filters_source_path),
        "mel_filters.npz", target / "mel_filters.npz", progress, cancelled));
    // Any failure here except a cancel leads to the second weights name, not just a missing file.
    // After either success the other name is removed.
    auto weights = download_hf_file(client, default_model_repo, "weights.safetensors",
        target / "weights.safetensors", progress, cancelled);
    if (weights) {
        TRY(remove_other_weight_file(target, "weights.safetensors"));
        return {};
    }
    // Without this test a cancel would be taken for missing weights and start another large
    // download.
    if (is_whisper_download_cancelled(weights.error()))
        return weights;
    log::warn(log_target, "weights.safetensors missing; trying model.safetensors error={}",
        weights.error().to_string());
    TRY(download_hf_file(client, default_model_repo, "model.safetensors", target / "model.safetensors", progress,
        cancelled));
    TRY(remove_other_weight_file(target, "model.safetensors"));
    return {};
}

// Fills the target from local hub caches without network access, in two steps: config and weights
// as a pair, then a tokenizer that fits that config. Returns false when the target is still
// incomplete, and the caller then downloads what is lacking.
Result<bool> complete_default_model_from_warm_cache(fs::path const& target)
{
    auto const bases = cache_bases();
    // Searches the bases in order and stops at the first snapshot that passes the test.
    auto const find = [&](std::string_view repo, std::function<bool(fs::path const&)> const& test) {
        std::optional<fs::path> found;
        for (auto const& base : bases)
            if ((found = find_snapshot_in_base_matching(base, repo, test)))
                break;
        return found;
    };
    // Keeps the target from being copied onto itself when a cache path leads to it. If the
    // comparison fails, for example because the target does not exist yet, the two count as
    // different.
    auto const same_as_target = [&](fs::path const& dir) {
        std::error_code ec;
        return fs::equivalent(dir, target, ec);
    };

    // Config and weights are replaced together, since weights are only valid with the architecture
    // they were made for.
    if (!whisper::validate_whisper_model_pair(target)) {
        auto snapshot = find(default_model_repo, [&](fs::path const& dir) {
            return !same_as_target(dir) && whisper::validate_whisper_model_pair(dir).has_value();
        });
        if (snapshot) {
            auto arch = TRY(whisper::load_whisper_architecture(*snapshot / "config.json"));
            auto weights = TRY(whisper::resolve_compatible_whisper_weights_path(*snapshot, arch));
            auto const weight_name = weights.filename().string();
            std::string const names[] = { "config.json", weight_name };
            TRY(copy_model_files(*snapshot, target, names));
            TRY(remove_other_weight_file(target, weight_name));
        }
    }
    // Read after the pair step, so the tokenizer is checked against the config now in the target.
    // Without a readable config the tokenizer step is skipped.
    if (auto arch = whisper::load_whisper_architecture(target / "config.json")) {
        if (!whisper::validate_whisper_tokenizer_for_architecture(target / "tokenizer.json", *arch)) {
            auto snapshot = find(default_tokenizer_repo, [&](fs::path const& dir) {
                return !same_as_target(dir)
                    && whisper::validate_whisper_tokenizer_for_architecture(dir / "tokenizer.json", *arch).has_value();
            });
            if (snapshot) {
                std::string const names[] = { "tokenizer.json" };
                TRY(copy_model_files(*snapshot, target, names));
            }
        }
    }
    return is_complete_whisper_model_dir(target);
}

namespace {

// An exclusive lock beside the target, held for the whole download: a second
// download of the same target fails at once instead of truncating the
// partial files the first one is writing.
Result<UniqueFd> lock_target(fs::path const& target)
{
    // For /m/abc the lock is /m/.abc.download.lock. It sits beside the target, so it can be taken
    // before the target exists.
    auto const lock_path = target.parent_path() / ("." + target.filename().string() + ".download.lock");
    auto fd = TRY(open_file(lock_path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    // The lock belongs to the open descriptor: it ends when the returned UniqueFd closes,
    // including when the process dies. The file itself stays and is reused.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return err(ErrorKind::unavailable, "a download of {} is already in progress", target.string());
        return errno_error(fmt::format("lock {}", lock_path.string()), errno);
    }
    return fd;
}

} // namespace

// Tries the cheapest route first: a complete target, then the local caches, then the network.
// Returns the model's path once the target is complete.
Result<fs::path> download_default_whisper_model(DownloadProgress const& progress, DownloadCancelled const& cancelled,
    DownloadSources const& sources)
{
    auto manager = TRY(ModelManager::create());
    auto const target = manager.models_dir() / default_model_id;
    if (is_complete_whisper_model_dir(target))
        return canonicalize_or_self(target);

    std::error_code ec;
    // The lock file lives in this directory, so it must exist before lock_target runs.
    fs::create_directories(manager.models_dir(), ec);
    if (ec)
        return err(Error::from_errno(manager.models_dir().string(), ec.value())
                .context(fmt::format("create {}", manager.models_dir().string())));
    auto lock = TRY(lock_target(target));
    // Checked again under the lock, since another process may have finished the download between
    // the first check and this point.
    if (is_complete_whisper_model_dir(target))
        return canonicalize_or_self(target);

    if (TRY(complete_default_model_from_warm_cache(target)))
        return target;
    fs::create_directories(target, ec);
    if (ec)
        return err(Error::from_errno(target.string(), ec.value()).context(fmt::format("create {}", target.string())));
    auto client = TRY_CONTEXT(DownloadClient::create(sources), "build HTTP client for Whisper download");
    // Files already finished stay in the target for the next attempt; a cancel additionally sweeps
    // out leftover partials.
    if (auto fetched = fetch_default_whisper_files(client, target, progress, cancelled); !fetched) {
        if (is_whisper_download_cancelled(fetched.error()))
            remove_partial_files(target);
        return err(std::move(fetched.error()));
    }
    // The files were validated one by one; this checks that they also work together as a bundle.
    TRY_CONTEXT(whisper::validate_whisper_model_bundle(target),
        "Whisper download finished but bundle validation failed: {}", target.string());
    return canonicalize_or_self(target);
}

} // namespace palavo::models
