// An errno as an error whose outer message is the failed step and whose cause
// is the system's text, with a kind callers can test.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include <palavo/base/error.h>

namespace palavo::state {

inline Error os_error(int error_number, std::string context)
{
    ErrorKind kind = ErrorKind::io;
    if (error_number == ENOENT)
        kind = ErrorKind::not_found;
    else if (error_number == EEXIST)
        kind = ErrorKind::already_exists;
    else if (error_number == EWOULDBLOCK)
        kind = ErrorKind::unavailable;
    else if (error_number == ELOOP || error_number == EACCES || error_number == EPERM)
        kind = ErrorKind::permission_denied;
    else if (error_number == EFBIG || error_number == ENOSPC)
        kind = ErrorKind::too_large;
    return Error(std::strerror(error_number), kind, error_number).context(std::move(context));
}

} // namespace palavo::state
