// Errors of system calls: the kind an errno reads as, the same in every area,
// and the two-link form whose outer message is the failed step.
//
//   if (::fsync(fd) != 0)
//       return err(os_error(errno, "flush archive revision chain"));
//   // "flush archive revision chain: Input/output error", kind io
#pragma once

#include <string>

#include <palavo/base/error.h>

namespace palavo {

// The kind an operating-system error number reads as. A refused link (ELOOP,
// as O_NOFOLLOW reports it) is a permission refusal; a file past the size the
// system allows (EFBIG) is too large; a full disk is an input-output failure.
ErrorKind error_kind_for_errno(int error_number);

// `context` as the outer message and the system's text as its cause.
Error os_error(int error_number, std::string context);

} // namespace palavo
