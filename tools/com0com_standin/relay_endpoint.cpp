#include "com0com_standin/relay_endpoint.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string_view>
#include <utility>

#include "os/linux/relay_service.hpp"

namespace wren::os::relay {

namespace {

// The folder of the device path `link`, reached following no link and changed by nobody but root.
Result<Fd> link_folder(const std::string& link) { return open_trusted_folder(parent_folder(link)); }

Result<Endpoint> make_endpoint(const std::string& link, uid_t owner, gid_t group) {
  Endpoint endpoint;
  endpoint.link = link;
  endpoint.master = Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!endpoint.master.valid()) return std::unexpected(last_error());
  const int master = endpoint.master.get();
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) return std::unexpected(last_error());
  char name[128];
  if (::ptsname_r(master, name, sizeof name) != 0) return std::unexpected(last_error());
  endpoint.slave = name;
  int carry[2];
  if (::pipe2(carry, O_NONBLOCK | O_CLOEXEC) != 0) return std::unexpected(last_error());
  endpoint.carry_out = Fd(carry[0]);
  endpoint.carry_in = Fd(carry[1]);
  // What one move takes; the size a pipe has by default, asked for in case the system's is smaller.
  (void)::fcntl(carry[1], F_SETPIPE_SZ, static_cast<int>(carry_size));

  // termios calls on the master act on the slave: a plain byte pipe, no echo, no line editing.
  termios settings{};
  if (::tcgetattr(master, &settings) != 0) return std::unexpected(last_error());
  ::cfmakeraw(&settings);
  if (::tcsetattr(master, TCSANOW, &settings) != 0) return std::unexpected(last_error());
  if (::chown(name, owner, group) != 0 || ::chmod(name, 0600) != 0) return std::unexpected(last_error());

  // Until the slave has been opened once, the master does not report its closing; opened and
  // closed here, the master shows a hang-up while nobody has the endpoint open.
  Fd peer(::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!peer.valid()) return std::unexpected(last_error());
  peer.reset(-1);

  if (auto made = make_folders(parent_folder(link), 0755); !made) return std::unexpected(made.error());
  auto folder = link_folder(link);
  if (!folder) return std::unexpected(folder.error());
  const std::string final_name = last_component(link);
  const std::string temporary = final_name + ".new-" + std::to_string(::getpid());
  ::unlinkat(folder->get(), temporary.c_str(), 0);
  if (::symlinkat(name, folder->get(), temporary.c_str()) != 0) return std::unexpected(last_error());
  if (::renameat(folder->get(), temporary.c_str(), folder->get(), final_name.c_str()) != 0) {
    const Error error = last_error();
    ::unlinkat(folder->get(), temporary.c_str(), 0);
    return std::unexpected(error);
  }
  return endpoint;
}

// Where the liveness FIFO waits until both processes hold it: a pair is listed only once it is
// renamed into place.
std::string unlisted_name() { return std::string(relay_alive_name) + ".new"; }

// The pair's liveness FIFO in its folder, opened for reading: made first when `afresh`, else the one
// the other process made. Nobody but root may read it (so nobody else can make the pair look
// served); everyone may open it for writing, and what they write costs at most one page, which
// nobody reads.
Result<Fd> open_liveness(int pair_folder, bool afresh) {
  const std::string name = unlisted_name();
  if (afresh) {
    if (::unlinkat(pair_folder, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(last_error());
    if (::mkfifoat(pair_folder, name.c_str(), 0600) != 0) return std::unexpected(last_error());
  }
  Fd alive(::openat(pair_folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!alive.valid()) return std::unexpected(last_error());
  struct stat info {};
  if (::fstat(alive.get(), &info) != 0) return std::unexpected(last_error());
  if (!S_ISFIFO(info.st_mode) || info.st_uid != 0) return std::unexpected(error_from_errno(EPERM));
  if (::fchmod(alive.get(), 0622) != 0) return std::unexpected(last_error());
  (void)::fcntl(alive.get(), F_SETPIPE_SZ, static_cast<int>(::sysconf(_SC_PAGESIZE)));
  return alive;
}

Result<void> hold_liveness(const VirtualPairRegistry& registry, ServedPair& pair, bool afresh) {
  auto folder = open_served_folder(registry, pair.bus);
  if (!folder) return std::unexpected(folder.error());
  auto alive = open_liveness(folder->get(), afresh);
  if (!alive) return std::unexpected(alive.error());
  pair.alive = std::move(*alive);
  return {};
}

}  // namespace

bool hung_up(const Endpoint& endpoint) {
  pollfd entry{endpoint.master.get(), 0, 0};
  return ::poll(&entry, 1, 0) >= 0 && (entry.revents & POLLHUP) != 0;
}

void remove_link_if_ours(const Endpoint& endpoint) {
  auto folder = link_folder(endpoint.link);
  if (!folder) return;
  const std::string name = last_component(endpoint.link);
  char target[256];
  const ssize_t n = ::readlinkat(folder->get(), name.c_str(), target, sizeof target - 1);
  if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == endpoint.slave) {
    ::unlinkat(folder->get(), name.c_str(), 0);
  }
}

Result<Fd> open_served_folder(const VirtualPairRegistry& registry, const std::string& bus) {
  RegisteredPair registered;
  registered.bus_id = bus;
  return registry.open_pair_folder(registered);
}

Result<ServedPair> make_served_pair(const RegisteredPair& registered) {
  ServedPair pair;
  pair.bus = registered.bus_id;
  pair.folder = VirtualPairRegistry::folder_name(registered.bus_id);
  for (std::size_t side = 0; side < 2; ++side) {
    const std::string& link = registered.link(side == 0 ? PairSide::a : PairSide::b);
    // A link left at the device path points at a pty that nobody serves.
    if (auto folder = link_folder(link)) {
      struct stat found {};
      const std::string name = last_component(link);
      if (::fstatat(folder->get(), name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(found.st_mode)) {
        ::unlinkat(folder->get(), name.c_str(), 0);
      }
    }
    auto endpoint = make_endpoint(link, registered.owner_uid, registered.owner_gid);
    if (!endpoint) {
      for (std::size_t made = 0; made < side; ++made) remove_link_if_ours(pair.ends[made]);
      return std::unexpected(endpoint.error());
    }
    pair.ends[side] = std::move(*endpoint);
  }
  return pair;
}

Result<void> open_pair_liveness(const VirtualPairRegistry& registry, ServedPair& pair) {
  return hold_liveness(registry, pair, true);
}

Result<void> join_pair_liveness(const VirtualPairRegistry& registry, ServedPair& pair) {
  return hold_liveness(registry, pair, false);
}

Result<void> list_pair(const VirtualPairRegistry& registry, const ServedPair& pair) {
  auto folder = open_served_folder(registry, pair.bus);
  if (!folder) return std::unexpected(folder.error());
  if (::renameat(folder->get(), unlisted_name().c_str(), folder->get(), std::string(relay_alive_name).c_str()) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

}  // namespace wren::os::relay
