/*
 * Helpers for the keeper–copier channel and the service socket. receive_message takes one datagram
 * and its descriptors without blocking, fields_of splits its text at NULs, and listen_in binds and
 * listens on the service's socket in its folder.
 */
#include "com0com_standin/relay_state.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>

namespace wren::os::relay {

std::optional<std::pair<std::string, std::vector<Fd>>> receive_message(int channel) {
  char text[4096];
  std::vector<Fd> fds;
  const long n = receive_with_fds(channel, text, sizeof text, fds, MSG_DONTWAIT);
  // Nothing waiting, an error and a closed channel all give no message.
  if (n <= 0) return std::nullopt;
  return std::pair(std::string(text, static_cast<std::size_t>(n)), std::move(fds));
}

// Empty text gives one empty field, so fields[0] always exists: "drop\0X" gives {"drop", "X"}, and
// a trailing NUL adds an empty last field.
std::vector<std::string> fields_of(std::string_view text) {
  std::vector<std::string> fields;
  for (;;) {
    const std::size_t end = text.find('\0');
    fields.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) return fields;
    text.remove_prefix(end + 1);
  }
}

Result<Fd> listen_in(int folder) {
  ::unlinkat(folder, std::string(relay_socket_name).c_str(), 0);
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return std::unexpected(last_error());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = path_through(folder, relay_socket_name);
  // The path and its NUL must both fit in sun_path.
  if (path.size() >= sizeof address.sun_path) return std::unexpected(error_from_errno(ENAMETOOLONG));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // A mask of 0177 makes bind create the socket file with mode 0600; the old mask is put back
  // right after.
  const mode_t mask = ::umask(0177);
  const int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::umask(mask);
  if (bound != 0 || ::listen(listener.get(), 64) != 0) return std::unexpected(last_error());
  return listener;
}

}  // namespace wren::os::relay
