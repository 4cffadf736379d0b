/*
 * Turns errno values into the program's Error, pairing the raw code with a coarser ErrorKind and a
 * readable text. It also builds errors from text alone, which carry code 0.
 */
#include "os/error.hpp"

#include <cerrno>
#include <cstring>

namespace wren::os {

namespace {

ErrorKind kind_of(int errno_value) {
  switch (errno_value) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return ErrorKind::not_found;
    case EACCES:
    case EPERM:
      return ErrorKind::access_denied;
    case EBUSY:
    // On Linux EWOULDBLOCK equals EAGAIN, so both map to busy.
    case EWOULDBLOCK:
    case EADDRINUSE:
      return ErrorKind::busy;
    case EEXIST:
      return ErrorKind::already_exists;
    case ETIMEDOUT:
      return ErrorKind::timed_out;
    case ECANCELED:
      return ErrorKind::cancelled;
    case ENOSPC:
    case EDQUOT:
      return ErrorKind::no_space;
    default:
      // Any code not listed, EINVAL included, is kind other.
      return ErrorKind::other;
  }
}

}  // namespace

Error error_from_errno(int errno_value) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in the buffer.
  const char* message = strerror_r(errno_value, buffer, sizeof buffer);
  std::string text = message;
  text += " (os error ";
  text += std::to_string(errno_value);
  text += ")";
  // For ENOENT the text is the system message followed by " (os error 2)".
  return Error{errno_value, kind_of(errno_value), std::move(text)};
}

Error error_with_text(std::string text, ErrorKind kind) { return Error{0, kind, std::move(text)}; }

}  // namespace wren::os
