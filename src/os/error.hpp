#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace wren::os {

// The cases of an operating-system failure that the system's own logic branches on. The layer maps
// the platform's codes onto these so a branch is written once in the core.
enum class ErrorKind : std::uint8_t {
  other,
  not_found,      // the object does not exist (a missing port, file or device)
  access_denied,  // the caller may not open or use it
  busy,           // held by someone else (an exclusive open, a taken lock or name)
  already_exists, // a create-new found the name taken
  timed_out,
  cancelled,      // the user refused (an elevation prompt, a dialog)
  no_space,       // the file system is full
  special_file,   // a file operation met a pipe, a device node or a socket where a file belongs
};

// One failure of a platform call: the platform's own code, its kind, and the system's text for the
// code followed by " (os error N)".
struct Error {
  int code = 0;
  ErrorKind kind = ErrorKind::other;
  std::string text;
};

template <class T>
using Result = std::expected<T, Error>;

// The error for an errno value: strerror text, " (os error N)", and the kind it maps to.
[[nodiscard]] Error error_from_errno(int errno_value);

// An error that carries a text of its own rather than an errno (for example a toolkit's message).
[[nodiscard]] Error error_with_text(std::string text, ErrorKind kind = ErrorKind::other);

}  // namespace wren::os
