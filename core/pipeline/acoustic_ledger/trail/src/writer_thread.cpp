#include <palavo/decision_trail/writer_thread.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>

#include <palavo/base/fs.h>
#include <palavo/base/thread.h>

namespace palavo::decision_trail {

Result<UniqueFd> create_session_file(std::filesystem::path const& path)
{
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
        return std::unexpected(Error::from_errno("create " + path.parent_path().string(), ec.value()));
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file)
        return errno_error("create " + path.string(), errno);
    return file;
}

void WriterStall::hold()
{
    std::lock_guard lock(m_mutex);
    m_held = true;
}

void WriterStall::release()
{
    std::lock_guard lock(m_mutex);
    m_held = false;
    m_changed.notify_all();
}

void WriterStall::throw_on_next_pass()
{
    std::lock_guard lock(m_mutex);
    m_throw = true;
}

void WriterStall::pass()
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return !m_held; });
    if (std::exchange(m_throw, false))
        throw std::runtime_error("writer stall hook: injected failure");
}

struct WriterThread::Shared {
    WriterOutcome outcome;
};

WriterThread::~WriterThread()
{
    if (m_thread.joinable())
        (void)join();
}

Result<WriterThread> WriterThread::start_thread(std::string_view name, std::function<Result<void>()> body, std::function<void()> gone,
    std::function<void()> close_sending)
{
    WriterThread thread;
    thread.m_shared = std::make_shared<Shared>();
    thread.m_close_sending = std::move(close_sending);
    try {
        thread.m_thread = std::thread([shared = thread.m_shared, name = std::string(name), body = std::move(body), gone = std::move(gone)] {
            set_current_thread_name(name);
            try {
                if (auto written = body(); !written)
                    shared->outcome.failure = std::move(written.error());
            } catch (...) {
                shared->outcome.panicked = true;
            }
            gone();
        });
    } catch (std::system_error const& error) {
        return err(ErrorKind::unavailable, "start {} thread: {}", name, error.what());
    }
    return thread;
}

WriterOutcome WriterThread::join()
{
    if (!m_thread.joinable())
        return {};
    m_close_sending();
    m_thread.join();
    return std::move(m_shared->outcome);
}

} // namespace palavo::decision_trail
