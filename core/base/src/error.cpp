/*
 * Turns errno values into Error objects and renders an error's message chain as text. Every
 * constructor here goes through error_kind_for_errno, so one errno gives the same kind whichever
 * helper reports it, and the raw number is kept beside it.
 */
#include <palavo/base/error.h>
#include <palavo/base/os_error.h>

#include <cerrno>
#include <cstring>

namespace palavo {

ErrorKind error_kind_for_errno(int error_number)
{
    switch (error_number) {
    case ENOENT:
    case ENOTDIR:
        return ErrorKind::not_found;
    case EEXIST:
        return ErrorKind::already_exists;
    case EACCES:
    case EPERM:
    // Opening a symbolic link with O_NOFOLLOW fails with ELOOP, so a refused link is reported as
    // permission denied.
    case ELOOP:
        return ErrorKind::permission_denied;
    case EINVAL:
        return ErrorKind::invalid_argument;
    case EFBIG:
        return ErrorKind::too_large;
    case EWOULDBLOCK:
        return ErrorKind::unavailable;
    case ETIMEDOUT:
        return ErrorKind::timeout;
    default:
        return ErrorKind::io;
    }
}

Error Error::from_errno(std::string_view context, int error_number)
{
    return Error(fmt::format("{}: {}", context, std::strerror(error_number)), error_kind_for_errno(error_number), error_number);
}

// Unlike from_errno, which formats context and reason into one message, this adds the context as a
// separate step.
Error os_error(int error_number, std::string context)
{
    return Error(std::strerror(error_number), error_kind_for_errno(error_number), error_number).context(std::move(context));
}

std::string Error::to_string() const
{
    std::string text;
    for (auto const& message : m_chain) {
        if (!text.empty())
            text += ": ";
        text += message;
    }
    return text;
}

std::unexpected<Error> errno_error(std::string_view context, int error_number)
{
    return std::unexpected<Error>(Error::from_errno(context, error_number));
}

} // namespace palavo
