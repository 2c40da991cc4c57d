#include <palavo/base/error.h>

#include <cerrno>
#include <cstring>

namespace palavo {

namespace {

ErrorKind kind_for_errno(int error_number)
{
    switch (error_number) {
    case ENOENT:
    case ENOTDIR:
        return ErrorKind::not_found;
    case EEXIST:
        return ErrorKind::already_exists;
    case EACCES:
    case EPERM:
        return ErrorKind::permission_denied;
    case EINVAL:
        return ErrorKind::invalid_argument;
    case EFBIG:
    case ENOSPC:
        return ErrorKind::io;
    case ETIMEDOUT:
        return ErrorKind::timeout;
    default:
        return ErrorKind::io;
    }
}

} // namespace

Error Error::from_errno(std::string_view context, int error_number)
{
    return Error(fmt::format("{}: {}", context, std::strerror(error_number)), kind_for_errno(error_number), error_number);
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
