// The stand-in for the virtual null-modem driver's setup tool. It takes the one command line that
// the provisioning uses,
//
//   setupc --silent --wait SECONDS install N PortName=COM# PortName=COM#
//
// registers pair N (its bus device and two endpoints) in the system's device registry, which names
// the endpoints with the lowest COM numbers that neither an installed pair nor a present port holds,
// and starts the pair's relay, processes of their own that outlive this tool. Exit code 0 once the
// relay serves both endpoints, 1 otherwise.
//
//   setupc --silent --wait SECONDS restore
//
// starts the relay of every installed pair that has none running, with the names, device paths
// and user the registry holds: what brings installed pairs back at boot, as the driver does. Exit
// code 0 once every installed pair is served, 1 otherwise. It works in the system's locations only,
// never in the home of the user it runs for.
// Settings: WRENPORT_SYSTEM_ROOT, WRENPORT_SYSFS_ROOT, WRENPORT_DEV_ROOT.

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pty_relay.hpp"
#include "os/linux/sysfs_port_devices.hpp"
#include "os/linux/virtual_pair_registry.hpp"
#include "os/utf8.hpp"

namespace {

using namespace wren::os;

struct Command {
  bool silent = false;  // no messages
  int wait_seconds = 0;
  bool restore = false;
  std::uint32_t pair = 0;  // the pair to install
};

bool quiet = false;

int fail(const std::string& text) {
  if (!quiet) std::fprintf(stderr, "setupc: %s\n", text.c_str());
  return 1;
}

std::optional<Command> parse(std::vector<std::string_view> args) {
  Command command;
  std::size_t i = 0;
  for (; i < args.size() && args[i] != "install" && args[i] != "restore"; ++i) {
    if (args[i] == "--silent") {
      command.silent = true;
      continue;
    }
    if (args[i] != "--wait" || i + 1 == args.size()) return std::nullopt;
    const auto seconds = parse_unsigned<std::uint32_t>(args[++i]);
    if (!seconds || *seconds > 3600) return std::nullopt;
    command.wait_seconds = static_cast<int>(*seconds);
  }
  if (i < args.size() && args[i] == "restore") {
    command.restore = true;
    return args.size() == i + 1 ? std::optional(command) : std::nullopt;
  }
  if (args.size() != i + 4) return std::nullopt;
  const auto pair = parse_unsigned<std::uint32_t>(args[i + 1]);
  if (!pair || *pair > 255 || args[i + 2] != "PortName=COM#" || args[i + 3] != "PortName=COM#") return std::nullopt;
  command.pair = *pair;
  return command;
}

// Who asked for the pair: the user pkexec ran us for, else whoever runs us.
std::pair<uid_t, gid_t> requesting_user() {
  uid_t uid = ::getuid();
  if (const char* text = std::getenv("PKEXEC_UID")) {
    if (const auto parsed = parse_unsigned<std::uint32_t>(text)) uid = *parsed;
  }
  char buffer[4096];
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) return {uid, found->pw_gid};
  return {uid, ::getgid()};
}

// Starts the relay as a daemon (its own session, no inherited descriptors but the ready pipe) and
// waits at most `wait_seconds` for it to serve both endpoints.
bool start_relay(const RelaySetup& setup, int wait_seconds) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return false;
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::dup2(ready[1], 3);
    ::close_range(4, ~0U, 0);
    (void)!::chdir("/");
    ::_exit(run_pty_relay(setup, 3) ? 0 : 1);
  }
  ::close(ready[1]);
  (void)::waitpid(child, nullptr, 0);
  pollfd entry{ready[0], POLLIN, 0};
  char byte = 0;
  const bool started = ::poll(&entry, 1, wait_seconds * 1000) == 1 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  return started;
}

RelaySetup relay_setup(const RegisteredPair& pair) {
  return RelaySetup{pair.link_a,
                    pair.link_b,
                    VirtualPairRegistry::relay_lock_path(pair),
                    VirtualPairRegistry::relay_pid_path(pair),
                    VirtualPairRegistry::keeper_pid_path(pair),
                    VirtualPairRegistry::entry_path(pair),
                    pair.owner_uid,
                    pair.owner_gid};
}

int restore(const VirtualPairRegistry& registry, int wait_seconds) {
  auto pairs = registry.pairs();
  if (!pairs) return fail("device registry: " + pairs.error().text);
  int status = 0;
  for (const auto& pair : *pairs) {
    if (registry.relay_running(pair)) continue;
    // A start that lost the race for the pair's lock to another one leaves the pair served.
    if (!start_relay(relay_setup(pair), wait_seconds) && !registry.relay_running(pair)) {
      status = fail("the relay of pair " + std::to_string(pair.number) + " did not start");
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const auto command = parse(std::vector<std::string_view>(argv + 1, argv + argc));
  if (!command) return fail("usage: setupc [--silent] [--wait SECONDS] install N PortName=COM# PortName=COM# | restore");
  quiet = command->silent;
  if (::geteuid() != 0) return fail("installing or restoring pairs needs root");

  const PortDeviceRoots roots = system_port_device_roots();
  const VirtualPairRegistry registry(roots.system);
  if (command->restore) return restore(registry, command->wait_seconds);

  // The present ports as the machine names them without anyone's database: a new pair keeps off
  // their numbers, which are the ones a user's real ports usually have.
  auto present = collect_present_ports(roots);
  if (!present) return fail("ports: " + present.error().text);
  std::set<std::uint32_t> in_use;
  for (const auto& port : *present) {
    if (const auto number = com_number(port.port_name)) in_use.insert(*number);
  }
  const auto [uid, gid] = requesting_user();
  const std::string suffix = std::to_string(command->pair);
  auto pair = registry.add_pair(command->pair, in_use, roots.dev + "/ttyCNCA" + suffix, roots.dev + "/ttyCNCB" + suffix,
                                uid, gid);
  if (!pair) return fail("pair " + suffix + ": " + pair.error().text);

  if (!start_relay(relay_setup(*pair), command->wait_seconds)) {
    (void)registry.remove_pair(*pair);
    return fail("the relay of pair " + suffix + " did not start");
  }
  return 0;
}
