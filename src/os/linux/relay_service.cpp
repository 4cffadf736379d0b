/*
 * Client side of the relay service. It finds the service's Unix socket in the lock folder beneath
 * the trusted system root and checks that the listener is root's. It then sends one request line
 * and reads back one answer line, with any descriptors that arrive alongside. send_with_fds and
 * receive_with_fds carry SCM_RIGHTS messages of up to eight descriptors. Both read_answer and
 * wait_processes_ended turn the caller's deadline into poll timeouts through milliseconds_until.
 */
#include "os/linux/relay_service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "os/linux/system_paths.hpp"

namespace wren::os {

namespace {

// Checked after each 256-byte piece, so an answer without a line end fails with EPROTO once it
// holds more than this.
constexpr std::size_t answer_limit = 4096;
// Sizes the control buffer on both sides, so one message carries at most this many descriptors.
constexpr std::size_t max_passed_fds = 8;

int milliseconds_until(RelayClock::time_point deadline) {
  // Rounds up, so a deadline 1.2 ms away gives a 2 ms wait rather than 1 ms; a past deadline gives
  // 0, and the wait is capped at 60000 ms.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - RelayClock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Reads up to the answer's line end, taking the descriptors that come with it.
Result<RelayServiceAnswer> read_answer(int socket, RelayClock::time_point deadline) {
  RelayServiceAnswer answer;
  for (;;) {
    pollfd wait{socket, POLLIN, 0};
    const int ready = ::poll(&wait, 1, milliseconds_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(last_error());
    if (ready == 0) return std::unexpected(error_from_errno(ETIMEDOUT));
    char bytes[256];
    // Descriptors arriving with any piece go into answer.processes, including pieces before the
    // one holding the line end.
    const long n = receive_with_fds(socket, bytes, sizeof bytes, answer.processes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    // The service closed before sending a full line, which is reported like a lost connection.
    if (n == 0) return std::unexpected(error_from_errno(ECONNRESET));
    answer.line.append(bytes, static_cast<std::size_t>(n));
    if (const auto end = answer.line.find('\n'); end != std::string::npos) {
      // Anything after the first line end in the same piece is dropped: "served\nxyz" gives
      // "served".
      answer.line.resize(end);
      return answer;
    }
    if (answer.line.size() > answer_limit) return std::unexpected(error_from_errno(EPROTO));
  }
}

}  // namespace

bool send_with_fds(int socket, std::string_view text, std::span<const int> fds, int flags) {
  iovec part{const_cast<char*>(text.data()), text.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(max_passed_fds * sizeof(int))];
  if (fds.size() > max_passed_fds) return false;
  if (!fds.empty()) {
    message.msg_control = control;
    // Only the space for the actual count is given: two descriptors give CMSG_SPACE(8) with one
    // SCM_RIGHTS header.
    message.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    std::memcpy(CMSG_DATA(header), fds.data(), fds.size() * sizeof(int));
  }
  // A short send counts as a failure; MSG_NOSIGNAL turns a closed peer into EPIPE instead of
  // SIGPIPE.
  return ::sendmsg(socket, &message, flags | MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

long receive_with_fds(int socket, char* bytes, std::size_t size, std::vector<Fd>& fds, int flags) {
  iovec part{bytes, size};
  alignas(cmsghdr) char control[CMSG_SPACE(max_passed_fds * sizeof(int))];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // MSG_CMSG_CLOEXEC sets close-on-exec as the descriptors arrive, leaving no moment in which they
  // lack it.
  const ssize_t n = ::recvmsg(socket, &message, flags | MSG_CMSG_CLOEXEC);
  if (n < 0) return -1;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    // The payload length gives the count: a cmsg_len of CMSG_LEN(12) holds 3 descriptors.
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      // Copied rather than cast, since CMSG_DATA need not be aligned for int.
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      fds.emplace_back(fd);
    }
  }
  return n;
}

Result<Fd> open_relay_service_folder(const std::string& system_root, bool create) {
  auto system = open_trusted_folder(system_root);
  if (!system) return std::unexpected(system.error());
  // Without create, a missing folder fails instead of being made.
  return open_folder_beneath(system->get(), lock_folder_beneath_root, create ? std::optional<mode_t>(0755) : std::nullopt);
}

std::string path_through(int folder, std::string_view name) {
  // Folder descriptor 5 gives "/proc/self/fd/5/relay.sock"; the path works only while that
  // descriptor stays open.
  return "/proc/self/fd/" + std::to_string(folder) + "/" + std::string(name);
}

Result<RelayServiceAnswer> ask_relay_service(const std::string& system_root, std::string_view request,
                                             RelayClock::time_point deadline) {
  auto folder = open_relay_service_folder(system_root, false);
  if (!folder) return std::unexpected(folder.error());
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return std::unexpected(last_error());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = path_through(folder->get(), relay_socket_name);
  // sun_path also needs the terminating zero, so a path as long as the field is refused.
  if (path.size() >= sizeof address.sun_path) return std::unexpected(error_from_errno(ENAMETOOLONG));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(last_error());
  }
  ucred peer{};
  socklen_t size = sizeof peer;
  // SO_PEERCRED gives the listener's credentials; any uid other than 0 ends with EPERM before the
  // request is sent.
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return std::unexpected(last_error());
  if (peer.uid != 0) return std::unexpected(error_from_errno(EPERM));
  const std::string line = std::string(request) + "\n";
  if (::send(socket.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    // A dropped connection shows up as EPIPE here and is reported as ECONNRESET, the same as a
    // reset.
    return std::unexpected(errno == EPIPE ? error_from_errno(ECONNRESET) : last_error());
  }
  return read_answer(socket.get(), deadline);
}

bool wait_processes_ended(const std::vector<Fd>& processes, RelayClock::time_point deadline) {
  for (const auto& process : processes) {
    for (;;) {
      // A pidfd becomes readable once its process has ended; each one is waited for in turn
      // against the same deadline.
      pollfd wait{process.get(), POLLIN, 0};
      const int ready = ::poll(&wait, 1, milliseconds_until(deadline));
      if (ready == 1) break;
      if (ready == 0) return false;
      // A timeout or any failure other than EINTR answers false, without checking the processes
      // that remain.
      if (errno != EINTR) return false;
    }
  }
  return true;
}

}  // namespace wren::os
