// Turns an errno into an Error whose cause is the system's text and whose kind
// callers can test (not_found for a missing file or directory).
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include <palavo/base/error.h>

namespace palavo::audio {

inline ErrorKind kind_of_errno(int error_number)
{
    switch (error_number) {
    case ENOENT:
        return ErrorKind::not_found;
    case EEXIST:
        return ErrorKind::already_exists;
    case EACCES:
    case EPERM:
    case ELOOP:
        return ErrorKind::permission_denied;
    case EFBIG:
    case ENOSPC:
        return ErrorKind::too_large;
    default:
        return ErrorKind::io;
    }
}

// "{message}: {strerror}" as a two-link chain.
inline Error os_failure(int error_number, std::string message)
{
    return Error(std::strerror(error_number), kind_of_errno(error_number), error_number).context(std::move(message));
}

} // namespace palavo::audio
