/*
 * Names the calling thread and reads its name and kernel id. The full name stays in a
 * thread-local; the kernel gets a shortened copy, which reads fall back on.
 */
#include <palavo/base/thread.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace palavo {

namespace {
thread_local std::optional<std::string> t_thread_name;
}

void set_current_thread_name(std::string_view name)
{
    t_thread_name = std::string(name);
    // Linux refuses names over 15 bytes plus the terminator.
    std::string kernel_name(name.substr(0, 15));
    pthread_setname_np(pthread_self(), kernel_name.c_str());
}

std::optional<std::string> current_thread_name()
{
    if (t_thread_name)
        return t_thread_name;
    char buffer[32] {};
    if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) == 0 && buffer[0])
        return std::string(buffer);
    return std::nullopt;
}

long current_thread_id() { return long(::syscall(SYS_gettid)); }

} // namespace palavo
