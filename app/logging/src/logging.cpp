/*
 * Sets a process up to log and to report its own death. High-churn data is moved before the log
 * file is opened, and the moves are reported only once the writers are installed. Lines go to
 * standard error and, outside test processes, to a file that rotates itself as it is written.
 * Panics and std::terminate share one formatted report that goes through the logger, while fatal
 * signals bypass it and write straight to open descriptors. Two atomics link these paths:
 * g_panicking lets a single report through, and g_log_fd tells the signal handler which descriptor
 * the file writer is using.
 */
#include <palavo/base/fd.h>
#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/base/panic.h>
#include <palavo/base/text.h>
#include <palavo/base/thread.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/logging/logging.h>


#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace palavo::logging {

namespace {

constexpr std::string_view target = "palavo::logging";

// The log file's descriptor for the fatal-signal handler, which may only write
// to descriptors that are already open; -1 without a log file.
std::atomic<int> g_log_fd { -1 };
// An atomic built on a lock could deadlock the handler if the signal struck while that lock was
// held.
static_assert(std::atomic<int>::is_always_lock_free);

// Standard error, always coloured; colours only the level word.
class StderrWriter final : public log::Writer {
public:
    void write(log::Level level, std::string_view line, std::size_t begin, std::size_t end) override
    {
        // Indexed by the numeric value of the level, so the order must match log::Level. The last
        // entry is empty and leaves its word uncoloured.
        static constexpr char const* colours[] = { "\033[35m", "\033[34m", "\033[32m", "\033[33m", "\033[31m", "" };
        std::string out;
        // The additions are at most 10 bytes: 5 for the colour, 4 for the reset and 1 for the
        // newline, so 16 spare bytes avoid a second allocation.
        out.reserve(line.size() + 16);
        out.append(line.substr(0, begin));
        out.append(colours[int(level)]);
        out.append(line.substr(begin, end - begin));
        out.append("\033[0m");
        out.append(line.substr(end));
        out.push_back('\n');
        // Taken only once the line is built, so threads wait for each other's write but not for
        // the formatting.
        std::lock_guard lock(m_mutex);
        (void)::write(STDERR_FILENO, out.data(), out.size());
    }

private:
    std::mutex m_mutex;
};

// Opens the log file for appending: never through a symlink, never a FIFO
// or device (O_NONBLOCK keeps the open itself from waiting on one).
UniqueFd open_log(std::filesystem::path const& path)
{
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!fd)
        return fd;
    // Checks the opened descriptor rather than the path, so the answer is about the very file that
    // will be written. A FIFO that has a reader opens without error and is turned away here.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return UniqueFd();
    return fd;
}

// The log file, opened for appending; each line is one write(2) so lines of
// concurrent threads and processes never interleave. A failed write is dropped.
class FileWriter final : public log::Writer {
public:
    FileWriter(std::filesystem::path path, UniqueFd fd, std::uint64_t max_bytes)
        : m_path(std::move(path))
        , m_fd(std::move(fd))
        , m_max_bytes(max_bytes)
    {
    }
    // Ignores the level and the bounds of the level word, which only matter for colouring, so the
    // file holds plain text. The size is checked after the write, so a file ends up past the bound
    // by the line that reached it: with 101-byte lines and a bound of 4096, the 41st line makes
    // 4141 bytes and triggers the rotation.
    void write(log::Level, std::string_view line, std::size_t, std::size_t) override
    {
        std::string out(line);
        out.push_back('\n');
        std::lock_guard lock(m_mutex);
        (void)::write(m_fd.get(), out.data(), out.size());
        // After another process has renamed the file, this descriptor still refers to the renamed,
        // full one. The next line therefore lands in the ".1" file, finds it over the bound and
        // calls rotate, which moves this writer to the new file.
        struct stat ours {};
        if (::fstat(m_fd.get(), &ours) == 0 && std::uint64_t(ours.st_size) >= m_max_bytes)
            rotate(ours);
    }
    int fd() const { return m_fd.get(); }

private:
    // Runs with m_mutex held by write. `ours` describes the file behind m_fd, not whatever the
    // path names now.
    void rotate(struct stat const& ours)
    {
        // Another process may have rotated first: then only follow it.
        struct stat named {};
        // Device and inode together identify a file. If the path already names a different one,
        // renaming would push that fresh file over the full ".1" and lose its lines.
        if (::lstat(m_path.c_str(), &named) == 0 && named.st_dev == ours.st_dev && named.st_ino == ours.st_ino) {
            auto older = m_path;
            older += ".1";
            ::rename(m_path.c_str(), older.c_str());
        }
        // On failure the old descriptor stays in use, so lines still land in the renamed file and
        // the next one tries again.
        auto fresh = open_log(m_path);
        if (!fresh)
            return;
        int expected = m_fd.get();
        // The signal handler's copy is switched before m_fd gives up the old descriptor. The
        // exchange succeeds only if g_log_fd held this writer's descriptor, so a writer that was
        // never published leaves it alone.
        g_log_fd.compare_exchange_strong(expected, fresh.get());
        m_fd = std::move(fresh);
    }

    std::mutex m_mutex;
    std::filesystem::path m_path;
    UniqueFd m_fd;
    std::uint64_t m_max_bytes;
};

std::optional<std::string> env(char const* name)
{
    if (auto value = std::getenv(name))
        return std::string(value);
    return std::nullopt;
}

// An expression that fails to parse falls back to "info" and not to `default_filter`.
// LOG_LEVEL=DEBUG becomes "debug", while SPDLOG_LEVEL keeps its case and hides LOG_LEVEL even when
// it does not parse.
log::Filter choose_filter(std::string_view default_filter)
{
    std::string expression;
    if (auto general = env("SPDLOG_LEVEL")) {
        expression = *general;
    } else if (auto level = env("LOG_LEVEL")) {
        expression = ascii_lower(*level);
    } else {
        expression = default_filter;
    }
    if (auto filter = log::Filter::parse(expression))
        return *filter;
    return *log::Filter::parse("info");
}

// Null means the process goes on with standard error alone.
std::shared_ptr<log::Writer> open_log_file()
{
    auto directory = config::churn_dir() / "logs";
    // Usually the first thing that makes the data directory: it and its logs
    // hold the user's words, so new folders are owner-only.
    if (!create_private_directories(directory))
        return nullptr;
    auto writer = rotating_log_file(directory / "palavo.log", log_file_max_bytes);
    // The cast holds only because rotating_log_file makes a FileWriter; another writer type there
    // would break it. The writer keeps ownership of the descriptor, and g_log_fd merely borrows
    // its number.
    if (writer)
        g_log_fd.store(static_cast<FileWriter&>(*writer).fd());
    return writer;
}

// The moves happen before a logger exists, so their outcomes are kept and logged here afterwards.
// Outcomes without a case of their own pass silently.
void report_migration(std::vector<config::ChurnMove> const& moves)
{
    for (auto const& move : moves) {
        auto from = move.from.string();
        auto to = move.to.string();
        switch (move.outcome) {
        case config::ChurnOutcomeKind::Moved:
            log::info(target, "moved high-churn data into data.noindex from={} to={}", from, to);
            break;
        case config::ChurnOutcomeKind::BothPresent:
            log::error(target, "high-churn data exists at both locations; nothing moved, merge by hand from={} to={}", from, to);
            break;
        case config::ChurnOutcomeKind::OtherVolume:
            log::error(target, "high-churn data is on another volume; not copied, move it by hand from={} to={}", from, to);
            break;
        case config::ChurnOutcomeKind::Failed:
            log::error(target, "moving high-churn data into data.noindex failed; nothing removed from={} to={} error={}", from, to,
                move.error ? move.error->to_string() : std::string("unknown"));
            break;
        default:
            break;
        }
    }
}

// Replaces only the mangled name: "app(_Z3foov+0x12) [0x4011d6]" becomes "app(foo()+0x12)
// [0x4011d6]". A frame with no name, as in "app(+0x12)", or one that does not demangle, such as a
// C function, comes back unchanged.
std::string demangle_frame(char const* symbol)
{
    // "binary(mangled+0x12) [0xaddr]"
    std::string text(symbol);
    auto open = text.find('(');
    // Searching from the parenthesis keeps a '+' in the binary's path from being taken for the
    // offset.
    auto plus = text.find('+', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || plus == std::string::npos || plus == open + 1)
        return text;
    auto mangled = text.substr(open + 1, plus - open - 1);
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status != 0 || !demangled)
        return text;
    std::string result = text.substr(0, open + 1) + demangled + text.substr(plus);
    std::free(demangled);
    return result;
}

// Drops the `skip` innermost frames and numbers the rest from 0, so with a skip of 2, frames[2] is
// printed as frame 0. If the symbols cannot be allocated, bare addresses are printed.
std::string capture_backtrace(int skip)
{
    void* frames[128];
    int count = ::backtrace(frames, 128);
    char** symbols = ::backtrace_symbols(frames, count);
    std::string text;
    for (int i = skip; i < count; ++i) {
        text += fmt::format("  {:>3}: {}\n", i - skip, symbols ? demangle_frame(symbols[i]) : fmt::format("{}", frames[i]));
    }
    // backtrace_symbols returns one block that holds the strings too, so a single free releases
    // everything.
    std::free(symbols);
    return text;
}

void report_panic(std::string_view message, std::string_view location)
{
    auto thread = current_thread_name().value_or("<unnamed>");
    // The two skipped frames are capture_backtrace and this function; another call layer between
    // them would change the count.
    auto backtrace = capture_backtrace(2);
    auto text = fmt::format("PANIC: {}\nbacktrace:\n{} thread={} location={}", log::escaped(message), backtrace, thread, log::escaped(location));
    // Without a logger, or with a filter that shuts out this target, the report still reaches
    // standard error.
    if (log::installed() && log::enabled(log::Level::error, "palavo::panic"))
        log::emit_report(log::Level::error, "palavo::panic", text);
    else
        std::fprintf(stderr, "%s\n", text.c_str());
}

// Set by the first report and never cleared. A fault while a panic is being reported therefore
// ends the process without a second report.
std::atomic<bool> g_panicking { false };

// Rethrows the active exception to learn its type, since an exception_ptr cannot be inspected
// directly. Payloads other than std::exception, std::string and C strings keep the placeholder
// message.
[[noreturn]] void terminate_handler()
{
    std::string message = "<non-string panic payload>";
    if (auto exception = std::current_exception()) {
        try {
            std::rethrow_exception(exception);
        } catch (std::exception const& e) {
            message = e.what();
        } catch (std::string const& s) {
            message = s;
        } catch (char const* s) {
            message = s;
        } catch (...) {
        }
    } else {
        message = "std::terminate called without an active exception";
    }
    if (!g_panicking.exchange(true))
        report_panic(message, "<unknown location>");
    ::signal(SIGABRT, SIG_DFL);
    std::abort();
}

// The fixed first line of a fatal-signal report.
std::string_view fatal_signal_message(int signal_number)
{
    switch (signal_number) {
    case SIGSEGV: return "PANIC: fatal signal SIGSEGV (segmentation fault)\nbacktrace:\n";
    case SIGBUS: return "PANIC: fatal signal SIGBUS (bus error)\nbacktrace:\n";
    case SIGILL: return "PANIC: fatal signal SIGILL (illegal instruction)\nbacktrace:\n";
    case SIGFPE: return "PANIC: fatal signal SIGFPE (arithmetic exception)\nbacktrace:\n";
    default: return "PANIC: fatal signal\nbacktrace:\n";
    }
}

// A write may take only part of the text, so it continues with the remainder. An interrupted call
// is retried; any other failure drops the rest.
void write_raw(int fd, std::string_view text)
{
    while (!text.empty()) {
        auto n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text.remove_prefix(std::size_t(n));
    }
}

// Only async-signal-safe calls: the signal may have struck inside malloc or
// while a log writer held its lock, so no formatting, allocation or locking.
// A fixed message and the raw frames go to standard error and the log file,
// then the default action ends the process with the same signal.
void fatal_signal_handler(int signal_number)
{
    int saved_errno = errno;
    if (!g_panicking.exchange(true)) {
        void* frames[64];
        int count = ::backtrace(frames, 64);
        for (int fd : { int(STDERR_FILENO), g_log_fd.load() }) {
            if (fd < 0)
                continue;
            write_raw(fd, fatal_signal_message(signal_number));
            ::backtrace_symbols_fd(frames, count, fd);
        }
    }
    // The signal is blocked while its handler runs, so the raised one stays pending and takes the
    // default action once the handler returns.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
    errno = saved_errno;
    ::raise(signal_number);
}

void install_signal_handlers()
{
    // The first backtrace() loads the unwinder, which allocates; do it now
    // rather than inside the handler.
    void* warm[1];
    (void)::backtrace(warm, 1);
    // After a stack overflow the normal stack has no room for a handler, so it gets 64 KiB of its
    // own. Static, because the kernel keeps the address after this function returns. The
    // registration applies to the calling thread.
    static std::vector<char> alternate_stack(1 << 16);
    stack_t stack {};
    stack.ss_sp = alternate_stack.data();
    stack.ss_size = alternate_stack.size();
    ::sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_handler = fatal_signal_handler;
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal_number : { SIGSEGV, SIGBUS, SIGILL, SIGFPE })
        ::sigaction(signal_number, &action, nullptr);
}

} // namespace

std::shared_ptr<log::Writer> rotating_log_file(std::filesystem::path path, std::uint64_t max_bytes)
{
    auto fd = open_log(path);
    if (!fd)
        return nullptr;
    return std::make_shared<FileWriter>(std::move(path), std::move(fd), max_bytes);
}

// Any one sign is enough: a variable that is set, whatever its value, ".xctest" anywhere in an
// argument, or an executable directly inside a folder named "deps".
bool is_test_process()
{
    if (env("XCTestConfigurationFilePath") || env("XCTestBundlePath"))
        return true;
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string argument;
    // The kernel separates arguments with NUL bytes, so each read yields one. Without /proc the
    // loop simply does not run.
    while (std::getline(cmdline, argument, '\0')) {
        if (argument.find(".xctest") != std::string::npos)
            return true;
    }
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return !ec && exe.parent_path().filename() == "deps";
}

void install_panic_hook()
{
    set_panic_reporter(report_panic);
    std::set_terminate(terminate_handler);
    install_signal_handlers();
}

void init_logging() { init_logging_with_default_filter("info"); }

void init_logging_with_default_filter(std::string_view default_filter)
{
    static std::once_flag once;
    // Threads that arrive during the set-up wait here until it is complete.
    std::call_once(once, [&] {
        bool test_process = is_test_process();
        std::vector<config::ChurnMove> moves;
        // Must come before open_log_file, which creates the new logs folder; this way an old
        // palavo.log is moved first and then appended to.
        if (!test_process)
            moves = config::migrate_churn_data_at_startup();
        auto filter = choose_filter(default_filter);
        std::vector<std::shared_ptr<log::Writer>> writers { std::make_shared<StderrWriter>() };
        if (!test_process) {
            if (auto file = open_log_file())
                writers.push_back(std::move(file));
        }
        log::install(std::move(filter), std::move(writers));
        report_migration(moves);
        install_panic_hook();
    });
}

} // namespace palavo::logging
