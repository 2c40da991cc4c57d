#include <palavo/audio/archive_encoder.h>
#include <palavo/audio/encoder_child.h>
#include <palavo/base/child.h>
#include <palavo/base/fd.h>
#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/base/os_error.h>

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace palavo::audio {

namespace {

constexpr char const* log_target = "palavo::audio";

Result<struct stat> regular(int fd, char const* message)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return err(os_error(errno, message));
    if (!S_ISREG(st.st_mode))
        return err(ErrorKind::invalid_argument, "{}", message);
    return st;
}


constexpr std::string_view staging_prefix = "palavo-encoder-";
constexpr char const* staging_files[] = { "input.wav", "output.m4a" };

std::string staging_root()
{
    char const* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? std::string(tmp) : std::string("/tmp");
}

// The private staging folder; removed with its two files when dropped.
class StagingFolder {
public:
    StagingFolder() = default;
    StagingFolder(StagingFolder const&) = delete;
    StagingFolder& operator=(StagingFolder const&) = delete;
    ~StagingFolder()
    {
        if (!m_fd.valid())
            return;
        for (char const* name : staging_files)
            ::unlinkat(m_fd.get(), name, 0);
        m_fd.reset();
        if (::rmdir(m_path.c_str()) != 0)
            log::warn(log_target, "archive encoder staging cleanup failed: {}", os_error(errno, m_path.string()));
    }

    Result<void> create()
    {
        std::string pattern = staging_root() + "/" + std::string(staging_prefix) + "XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            return err(os_error(errno, "create archive encoder staging"));
        m_path = pattern;
        int fd = ::open(m_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            int e = errno;
            ::rmdir(m_path.c_str());
            return err(os_error(e, "open archive encoder staging"));
        }
        m_fd = UniqueFd(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700 || st.st_uid != ::geteuid())
            return err(ErrorKind::permission_denied, "archive encoder staging must be private");
        return {};
    }

    int fd() const { return m_fd.get(); }
    fs::path const& path() const { return m_path; }

private:
    fs::path m_path;
    UniqueFd m_fd;
};

Result<pid_t> spawn_encoder(FfmpegEncoderOptions const& options, fs::path const& folder)
{
    // No descriptor of ours reaches the encoder, and no variable at all: it
    // is started by its full path and needs none.
    ChildFileActions actions;
    actions.silence_standard_streams().change_directory(folder.c_str());
    std::string program = options.program.string();
    char const* argv[] = { program.c_str(), "-nostdin", "-i", "input.wav", "-vn", "-c:a", "aac", "-b:a", "64k",
        "-ar", "44100", "-f", "ipod", "output.m4a", nullptr };
    char* envp[] = { nullptr };
    pid_t pid = -1;
    // Its own process group: whatever the encoder starts is ended with it.
    ChildSpawnAttributes attributes(ProcessGroup::own);
    int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), const_cast<char* const*>(argv), envp);
    if (rc != 0)
        return err(os_error(rc, "spawn archive encoder"));
    return pid;
}

} // namespace

std::size_t remove_stale_encoder_staging(std::chrono::seconds older_than, std::chrono::system_clock::time_point now)
{
    auto root = staging_root();
    int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0)
        return 0;
    DIR* listing = ::fdopendir(root_fd);
    if (!listing) {
        ::close(root_fd);
        return 0;
    }
    auto const cutoff = std::chrono::system_clock::to_time_t(now - older_than);
    std::size_t removed = 0;
    // A shared temporary folder can be large: look at a bounded number of entries.
    std::size_t budget = 65536;
    while (budget-- > 0) {
        dirent* entry = ::readdir(listing);
        if (!entry)
            break;
        std::string_view name = entry->d_name;
        if (!name.starts_with(staging_prefix) || name.size() != staging_prefix.size() + 6)
            continue;
        // Only a folder of ours as the encoder makes it: private, this user's, untouched for long.
        struct stat st {};
        if (::fstatat(root_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)
            || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700 || st.st_mtim.tv_sec > cutoff)
            continue;
        int folder = ::openat(root_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0)
            continue;
        UniqueFd held(folder);
        for (char const* file : staging_files)
            ::unlinkat(folder, file, 0);
        if (::unlinkat(root_fd, entry->d_name, AT_REMOVEDIR) == 0) {
            ++removed;
            log::info(log_target, "removed a stale archive encoder staging folder {}/{}", root, name);
        }
    }
    ::closedir(listing);
    return removed;
}

Result<void> FfmpegArchiveEncoder::encode_wav_to_m4a(int input, int output)
{
    auto in = TRY(regular(input, "archive encoder input must be regular"));
    auto out = TRY(regular(output, "archive encoder destination must be regular"));
    if (in.st_dev == out.st_dev && in.st_ino == out.st_ino)
        return err(ErrorKind::invalid_argument, "archive encoder input aliases destination");

    StagingFolder staging;
    TRY(staging.create());
    {
        int fd = ::openat(staging.fd(), "input.wav", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return err(os_error(errno, "create archive encoder input"));
        UniqueFd copy(fd);
        TRY_CONTEXT(copy_from_start(input, copy.get()), "copy archive encoder input");
    }

    EncoderChild child(TRY(spawn_encoder(m_options, staging.path())));
    auto const started = std::chrono::steady_clock::now();
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(child.pid(), &status, WNOHANG);
        if (done < 0 && errno != EINTR)
            return err(os_error(errno, "poll archive encoder"));
        if (done == child.pid()) {
            child.release();
            // A helper the encoder left running in its group ends with it.
            ::kill(-done, SIGKILL);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                std::string text = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                                     : fmt::format("signal {}", WTERMSIG(status));
                return err("archive encoder failed: {}", text);
            }
            break;
        }
        if (std::chrono::steady_clock::now() - started >= m_options.deadline)
            return err(ErrorKind::timeout, "archive encoder deadline exceeded");
        std::this_thread::sleep_for(m_options.poll_interval);
    }

    int fd = ::openat(staging.fd(), "output.m4a", O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return err(os_error(errno, "open archive encoder output"));
    UniqueFd encoded(fd);
    auto st = TRY(regular(encoded.get(), "archive encoder output must be regular"));
    if (st.st_nlink != 1)
        return err(ErrorKind::invalid_argument, "archive encoder output must not be hardlinked");
    if (st.st_size == 0)
        return err(ErrorKind::corrupt, "archive encoder returned empty success");
    if (::ftruncate(output, 0) != 0 || ::lseek(output, 0, SEEK_SET) < 0)
        return err(os_error(errno, "truncate archive encoder destination"));
    TRY_CONTEXT(copy_from_start(encoded.get(), output), "copy archive encoder output");
    return {};
}

ArchiveEncoder& default_archive_encoder()
{
    static FfmpegArchiveEncoder encoder;
    return encoder;
}

} // namespace palavo::audio
