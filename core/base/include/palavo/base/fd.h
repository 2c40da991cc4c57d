/*
 * Keeps one owner per descriptor: a move or release leaves -1 behind, so the previous holder no
 * longer refers to it.
 */
#pragma once

#include <utility>

namespace palavo {

// Owns one file descriptor; closes it on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : m_fd(fd)
    {
    }
    UniqueFd(UniqueFd&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        // The exchange empties `other` before reset runs, so two objects never hold the number at
        // once.
        if (this != &other)
            reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    UniqueFd(UniqueFd const&) = delete;
    UniqueFd& operator=(UniqueFd const&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    // Descriptor 0 counts as held; only negative values mean empty.
    bool valid() const { return m_fd >= 0; }
    explicit operator bool() const { return valid(); }
    // Closes nothing: the caller must now close the returned descriptor.
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1);

private:
    int m_fd { -1 };
};

} // namespace palavo
