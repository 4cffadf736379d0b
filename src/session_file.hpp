#pragma once

// The session file: one JSON document (extension "wrenport") holding a session's traffic as the
// front end kept it. Validation, reading with its size limit, writing by atomic replace, and the
// blocking work of the commands `open_session_file` and `save_session_file`.
//
// Threads: everything here runs on a worker of the blocking pool (the dialogs block it until the
// user closes them). Nothing is cached between calls; each read and write uses its own file.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "lib/records.hpp"
#include "os/desktop.hpp"
#include "os/files.hpp"
#include "os/random.hpp"

namespace wren {

inline constexpr std::size_t session_file_max_bytes = 16777216;
inline constexpr std::size_t session_max_records = 6000;
inline constexpr std::size_t session_max_record_bytes = 4096;
inline constexpr std::size_t session_max_total_bytes = 2097152;

// Checks a document's rules in order and answers the first failure's message: "This session file
// version is unsupported.", "Invalid session metadata or record count.", "Invalid session traffic
// or payload limit exceeded.".
[[nodiscard]] Result<void> validate_session(const SessionFile& file);

// Reads, parses and validates the file at `path` (at most 16 MiB); a pipe or a device is refused
// without waiting. Errors: "Could not open the session. {cause}", "Could not read the session
// file. {cause}", "The session file exceeds 16 MiB.", "Invalid Wrenport session file. {reader
// text} at line L column C", or a validation message. {cause} is "The chosen path is not a regular
// file." for a pipe, a device or a socket (also as the cause of a failed replace below).
[[nodiscard]] Result<SessionFile> read_session_file(os::Files& files, std::string_view path);

// Validates `file`, writes it into a new temporary file ".tmp" + six random letters or digits in the
// destination's folder, forces it to disk and moves it over `destination` in one step. On any
// failure the destination is untouched and the temporary file removed. Errors: a validation
// message, "Choose a destination folder.", "Could not prepare the session file. {cause} at path
// {path}", "Could not write the session. {cause} at path {path}", "Could not finish writing the
// session. {cause}", "Could not replace the session file. {cause}".
[[nodiscard]] Result<void> write_session_file(os::Files& files, os::Random& random, std::string_view destination,
                                              const SessionFile& file);

// The file type of both dialogs: "Wrenport session" for "wrenport".
[[nodiscard]] os::FileType session_file_type();

// Work of `open_session_file`: the open dialog owned by `owner`, then `read_session_file`.
// `std::nullopt` when the dialog was cancelled.
[[nodiscard]] Result<std::optional<SessionFile>> open_session_file_blocking(os::Desktop& desktop, os::Files& files,
                                                                            os::WindowRef owner);

// Work of `save_session_file`: the save dialog owned by `owner` proposing "session.wrenport", then
// `write_session_file`. False when the dialog was cancelled; an invalid document is reported only
// after a path was chosen, and nothing is written.
[[nodiscard]] Result<bool> save_session_file_blocking(os::Desktop& desktop, os::Files& files, os::Random& random,
                                                      os::WindowRef owner, const SessionFile& file);

}  // namespace wren
