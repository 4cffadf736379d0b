#include "os/capture_pipe.hpp"
#include "os/linux/posix_files.hpp"
#include "os/linux/system_defaults.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace wren::os {

namespace {

Error last_error() { return error_from_errno(errno); }

constexpr const char* shared_temporary_folder = "/tmp";

// The folder must be a real folder of `uid` that nobody else may enter; a folder of that name made
// by someone else (in /tmp anyone may) is refused rather than used.
bool is_private_folder(const std::string& folder, uid_t uid) {
  struct stat info {};
  return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == uid &&
         (info.st_mode & 077) == 0;
}

Result<void> check_private_folder(const std::string& folder, uid_t uid) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(last_error());
  if (!is_private_folder(folder, uid)) return std::unexpected(error_from_errno(EACCES));
  return {};
}

// The folder of user `uid`'s pipes when one is given: WRENPORT_RUNTIME_DIR when set, else a folder
// in the user's runtime folder. Nothing when the user has no runtime folder.
std::optional<std::string> own_pipe_folder(uid_t uid) {
  if (const char* dir = std::getenv("WRENPORT_RUNTIME_DIR"); dir != nullptr && *dir != '\0') return dir;
  const std::string run_user = "/run/user/" + std::to_string(uid);
  struct stat info {};
  if (::stat(run_user.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return run_user + "/wrenport";
  return std::nullopt;
}

// Without a runtime folder the pipes live in /tmp, where anyone may take a name first: in
// `wrenport-UID`, or when that name is someone else's, in a `wrenport-UID-XXXXXX` of the user's own.
// These are the user's private folders of those names, `wrenport-UID` first.
std::vector<std::string> shared_pipe_folders(uid_t uid) {
  const std::string base = "wrenport-" + std::to_string(uid);
  std::vector<std::string> folders{std::string(shared_temporary_folder) + "/" + base};
  if (DIR* listing = ::opendir(shared_temporary_folder)) {
    while (const dirent* entry = ::readdir(listing)) {
      if (std::string_view(entry->d_name).starts_with(base + "-")) {
        folders.push_back(std::string(shared_temporary_folder) + "/" + entry->d_name);
      }
    }
    ::closedir(listing);
  }
  std::erase_if(folders, [&](const std::string& folder) { return !is_private_folder(folder, uid); });
  return folders;
}

// The folder a server of the calling user puts its pipe in, made when missing.
Result<std::string> server_pipe_folder(uid_t uid) {
  if (auto own = own_pipe_folder(uid)) {
    if (::mkdir(own->c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
    if (auto checked = check_private_folder(*own, uid); !checked) return std::unexpected(checked.error());
    return *own;
  }
  if (auto folders = shared_pipe_folders(uid); !folders.empty()) return folders.front();
  std::string fixed = std::string(shared_temporary_folder) + "/wrenport-" + std::to_string(uid);
  if (::mkdir(fixed.c_str(), 0700) == 0) return fixed;
  if (errno != EEXIST) return std::unexpected(last_error());
  std::string made = fixed + "-XXXXXX";
  if (::mkdtemp(made.data()) == nullptr) return std::unexpected(last_error());
  return made;
}

bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// A pipe's socket is named after its server's process and the pipe, in lower case (names are
// compared without regard to ASCII letter case): "4242-wrenport-usbpcap-...".
std::string socket_name(std::uint32_t server_process_id, std::string_view name) {
  std::string socket = std::to_string(server_process_id) + "-";
  for (const char c : name) socket += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return socket;
}

// Goes through the sockets in `folder`: those whose server no longer runs (a process killed
// outright cannot remove its own) are removed; one of a running server that serves `socket`'s pipe
// refuses the name.
Result<void> sweep_sockets(const std::string& folder, std::string_view socket) {
  const std::string_view pipe = socket.substr(socket.find('-') + 1);
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return std::unexpected(last_error());
  Result<void> outcome;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    const auto dash = name.find('-');
    pid_t server = 0;
    if (dash == std::string_view::npos || std::from_chars(name.data(), name.data() + dash, server).ptr != name.data() + dash ||
        server <= 0) {
      continue;
    }
    if (process_runs(server)) {
      if (name.substr(dash + 1) == pipe && outcome) outcome = std::unexpected(error_from_errno(EADDRINUSE));
      continue;
    }
    struct stat info {};
    const std::string path = folder + "/" + std::string(name);
    if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) ::unlink(path.c_str());
  }
  ::closedir(listing);
  return outcome;
}

Result<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return std::unexpected(error_from_errno(ENAMETOOLONG));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Makes the calling thread, and no other, the user `uid` with the group `gid` and no
// supplementary groups, for the rest of its life. Raw system calls: glibc's wrappers change every
// thread of the process. A thread that is that user already keeps its groups, the user's own.
Result<void> become_user_on_this_thread(uid_t uid, gid_t gid) {
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0) {
    return std::unexpected(last_error());
  }
  if (ruid == uid && euid == uid && suid == uid && rgid == gid && egid == gid && sgid == gid) return {};
  if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
      ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
    return std::unexpected(last_error());
  }
  // A user may trace a thread of theirs whenever its process may be dumped, and this process holds
  // everything else of root's. The change of user has made it undumpable already, unless the
  // system lets changed processes be dumped (fs.suid_dumpable 1).
  if (::prctl(PR_SET_DUMPABLE, 0) != 0) return std::unexpected(last_error());
  return {};
}

// The pipe `name` of the process `server_process_id` among the folders of the server's user
// `uid`, connected; ENOENT when it is in none of them.
Result<Fd> find_and_connect(uid_t uid, std::uint32_t server_process_id, std::string_view name) {
  std::vector<std::string> folders;
  if (auto own = own_pipe_folder(uid)) {
    if (auto checked = check_private_folder(*own, uid); !checked) return std::unexpected(checked.error());
    folders.push_back(std::move(*own));
  } else {
    folders = shared_pipe_folders(uid);
  }
  const std::string socket = socket_name(server_process_id, name);
  const auto holder = std::find_if(folders.begin(), folders.end(), [&](const std::string& folder) {
    struct stat info {};
    return ::lstat((folder + "/" + socket).c_str(), &info) == 0;
  });
  if (holder == folders.end()) return std::unexpected(error_from_errno(ENOENT));
  auto address = socket_address(*holder + "/" + socket);
  if (!address) return std::unexpected(address.error());

  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(last_error());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return std::unexpected(last_error());
  }
  return fd;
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
      // A stream socket reads end-of-file where a pipe's peek reports the closed other end; a peer
      // that closed with our bytes unread resets the connection first, and is just as gone.
      if (n == 0 || errno == ECONNRESET) return std::unexpected(error_from_errno(EPIPE));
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
    auto folder = server_pipe_folder(::geteuid());
    if (!folder) return std::unexpected(folder.error());
    const std::string socket = socket_name(current_process_id(), name);
    if (auto swept = sweep_sockets(*folder, socket); !swept) return already_exists(swept.error());
    const std::string path = *folder + "/" + socket;
    auto address = socket_address(path);
    if (!address) return std::unexpected(address.error());

    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return std::unexpected(last_error());
    // bind refuses an existing name: the first server of a name is the only one.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
      return already_exists(last_error());
    }
    auto server = std::make_unique<SocketServer>(fd.release(), path);
    if (auto listening = server->listen(); !listening) return std::unexpected(listening.error());
    return server;
  }

  Result<std::unique_ptr<CapturePipeConnection>> connect(std::string_view name,
                                                         std::uint32_t server_process_id) override {
    // The pipe is the user's who asked for the elevated run, never whoever the given process runs
    // as: a process of anyone else (root included) is refused before anything is looked up.
    const uid_t user = requesting_user_id();
    struct stat process {};
    const std::string proc = "/proc/" + std::to_string(server_process_id);
    if (::stat(proc.c_str(), &process) != 0) return std::unexpected(last_error());
    if (process.st_uid != user) return std::unexpected(error_from_errno(EACCES));
    // The user may change the folders and what is in them (a link where the socket should be), so
    // they are looked up and connected to with that user's rights alone: on a thread of its own
    // that has become the user and ends with the connection, which the system then records as this
    // process's. Whatever the names lead to, it reaches nothing the user could not reach.
    Result<Fd> fd = std::unexpected(error_from_errno(ECHILD));
    try {
      std::thread as_user([&] {
        auto became = become_user_on_this_thread(user, process.st_gid);
        fd = became ? find_and_connect(user, server_process_id, name) : std::unexpected(became.error());
      });
      as_user.join();
    } catch (const std::system_error& failure) {
      return std::unexpected(error_from_errno(failure.code().value()));
    }
    if (!fd) return std::unexpected(fd.error());
    return std::make_unique<SocketConnection>(fd->release());
  }

  std::uint32_t current_process_id() override { return static_cast<std::uint32_t>(::getpid()); }

 private:
  static std::unexpected<Error> already_exists(Error error) {
    if (error.code == EADDRINUSE) error.kind = ErrorKind::already_exists;
    return std::unexpected(std::move(error));
  }
};

}  // namespace

std::unique_ptr<CapturePipes> make_system_capture_pipes() { return std::make_unique<SystemCapturePipes>(); }

}  // namespace wren::os
