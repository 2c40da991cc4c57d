/*
 * Closes the descriptor held before taking over another number.
 */
#include <palavo/base/fd.h>

#include <unistd.h>

namespace palavo {

void UniqueFd::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

} // namespace palavo
