#include "os/capture_pipe.hpp"
#include "os/linux/posix_files.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace wren::os {

namespace {

Error last_error() { return error_from_errno(errno); }

// The folder that holds the pipes of user `uid`: WRENPORT_RUNTIME_DIR when set, else a folder in
// the user's runtime folder, else one in /tmp. Only the server creates it.
std::string pipe_folder(uid_t uid) {
  if (const char* dir = std::getenv("WRENPORT_RUNTIME_DIR"); dir != nullptr && *dir != '\0') return dir;
  const std::string run_user = "/run/user/" + std::to_string(uid);
  struct stat info {};
  if (::stat(run_user.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return run_user + "/wrenport";
  return "/tmp/wrenport-" + std::to_string(uid);
}

// The folder must be a real folder of `uid` that nobody else may enter; a folder of that name made
// by someone else (in /tmp anyone may) is refused rather than used.
Result<void> check_private_folder(const std::string& folder, uid_t uid) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(last_error());
  if (!S_ISDIR(info.st_mode) || info.st_uid != uid || (info.st_mode & 077) != 0) {
    return std::unexpected(error_from_errno(EACCES));
  }
  return {};
}

// Pipe names are compared without regard to ASCII letter case, so the socket is named in lower case.
std::string socket_path(const std::string& folder, std::string_view name) {
  std::string path = folder + "/";
  for (const char c : name) path += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return path;
}

Result<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return std::unexpected(error_from_errno(ENAMETOOLONG));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

class SocketConnection final : public CapturePipeConnection {
 public:
  explicit SocketConnection(int fd) : fd_(fd) {}

  Result<std::uint32_t> peer_process_id() override {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
      return std::unexpected(last_error());
    }
    return static_cast<std::uint32_t>(credentials.pid);
  }

  Result<std::size_t> bytes_waiting() override {
    for (;;) {
      char byte = 0;
      const ssize_t n = ::recv(fd_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) break;
      // A stream socket reads end-of-file where a pipe's peek reports the closed other end.
      if (n == 0) return std::unexpected(error_from_errno(EPIPE));
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      if (errno != EINTR) return std::unexpected(last_error());
    }
    int count = 0;
    if (::ioctl(fd_.get(), FIONREAD, &count) != 0) return std::unexpected(last_error());
    return static_cast<std::size_t>(count);
  }

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), out.data(), out.size(), 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      // A peer that closed with our bytes unread resets the connection: it is just as gone.
      if (errno == ECONNRESET) return 0;
      if (errno != EINTR) return std::unexpected(last_error());
    }
  }

  Result<void> write_all(std::span<const std::uint8_t> bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  Fd fd_;
};

class SocketServer final : public CapturePipeServer {
 public:
  SocketServer(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~SocketServer() override { ::unlink(path_.c_str()); }

  [[nodiscard]] Result<void> listen() {
    if (::chmod(path_.c_str(), 0600) != 0 || ::listen(fd_.get(), 4) != 0) return std::unexpected(last_error());
    return {};
  }

  Result<std::optional<std::unique_ptr<CapturePipeConnection>>> accept_client() override {
    for (;;) {
      // The accepted socket blocks: a reader asks how much waits before it reads.
      const int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return std::optional<std::unique_ptr<CapturePipeConnection>>(std::make_unique<SocketConnection>(fd));
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      if (errno != EINTR && errno != ECONNABORTED) return std::unexpected(last_error());
    }
  }

 private:
  Fd fd_;
  std::string path_;
};

class SystemCapturePipes final : public CapturePipes {
 public:
  Result<std::unique_ptr<CapturePipeServer>> create_server(std::string_view name) override {
    const uid_t uid = ::geteuid();
    const std::string folder = pipe_folder(uid);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
    if (auto checked = check_private_folder(folder, uid); !checked) return std::unexpected(checked.error());
    const std::string path = socket_path(folder, name);
    auto address = socket_address(path);
    if (!address) return std::unexpected(address.error());

    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return std::unexpected(last_error());
    // bind refuses an existing name, even a stale one: the first server of a name is the only one.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
      Error error = last_error();
      if (error.code == EADDRINUSE) error.kind = ErrorKind::already_exists;
      return std::unexpected(std::move(error));
    }
    auto server = std::make_unique<SocketServer>(fd.release(), path);
    if (auto listening = server->listen(); !listening) return std::unexpected(listening.error());
    return server;
  }

  Result<std::unique_ptr<CapturePipeConnection>> connect(std::string_view name,
                                                         std::uint32_t server_process_id) override {
    // The elevation resets the environment and the user: whose pipe it is comes from the server.
    struct stat process {};
    const std::string proc = "/proc/" + std::to_string(server_process_id);
    if (::stat(proc.c_str(), &process) != 0) return std::unexpected(last_error());
    const std::string folder = pipe_folder(process.st_uid);
    if (auto checked = check_private_folder(folder, process.st_uid); !checked) return std::unexpected(checked.error());
    auto address = socket_address(socket_path(folder, name));
    if (!address) return std::unexpected(address.error());

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(last_error());
    auto connection = std::make_unique<SocketConnection>(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
      return std::unexpected(last_error());
    }
    return connection;
  }

  std::uint32_t current_process_id() override { return static_cast<std::uint32_t>(::getpid()); }
};

}  // namespace

std::unique_ptr<CapturePipes> make_system_capture_pipes() { return std::make_unique<SystemCapturePipes>(); }

}  // namespace wren::os
