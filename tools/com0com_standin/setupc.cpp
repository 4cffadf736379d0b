// The stand-in for the virtual null-modem driver's setup tool. It takes the one command line that
// the provisioning uses,
//
//   setupc --silent --wait SECONDS install N PortName=COM# PortName=COM#
//
// registers pair N (its bus device and two endpoints) in the system's device registry, which names
// the endpoints with the lowest COM numbers that neither an installed pair nor a present port holds,
// makes sure the relay service runs and has it serve the pair. Exit code 0 once the service serves
// both endpoints, 1 otherwise (and then the pair is not installed).
//
//   setupc --silent --wait SECONDS restore
//
// makes sure the relay service runs and serves every installed pair, with the names, device paths
// and user the registry holds: what brings installed pairs back at boot, as the driver does. Exit
// code 0 once every installed pair is served, 1 otherwise.
//
//   setupc --silent serve
//
// is the relay service itself (pty_relay.hpp), run in the foreground until it ends: what the
// system's service manager runs.
//
// Where systemd runs the service is its unit, which systemd starts; elsewhere this tool starts it
// as a process of its own session, in the root cgroup of every cgroup hierarchy. Before anything
// else the tool puts itself at the system's defaults (system_defaults.hpp), so nothing of whoever
// started it reaches the service. It works in the system's locations only, never in the home of the
// user it runs for. Settings: WRENPORT_SYSTEM_ROOT, WRENPORT_SYSFS_ROOT, WRENPORT_DEV_ROOT.

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pty_relay.hpp"
#include "os/linux/com_name_db.hpp"
#include "os/linux/relay_service.hpp"
#include "os/linux/sysfs_port_devices.hpp"
#include "os/linux/system_defaults.hpp"
#include "os/linux/virtual_pair_registry.hpp"
#include "os/utf8.hpp"

namespace {

using namespace wren::os;
using namespace std::chrono_literals;

constexpr std::string_view unit_name = "wrenport-virtual-pairs.service";
// A service that is not there yet is started again no sooner than this after the last start: one
// that was ending as it was asked makes way for the next.
constexpr auto start_retry = 100ms;

enum class Action : std::uint8_t { install, restore, serve };

struct Command {
  bool silent = false;  // no messages
  int wait_seconds = 0;
  Action action = Action::install;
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
  for (; i < args.size() && args[i] != "install" && args[i] != "restore" && args[i] != "serve"; ++i) {
    if (args[i] == "--silent") {
      command.silent = true;
      continue;
    }
    if (args[i] != "--wait" || i + 1 == args.size()) return std::nullopt;
    const auto seconds = parse_unsigned<std::uint32_t>(args[++i]);
    if (!seconds || *seconds > 3600) return std::nullopt;
    command.wait_seconds = static_cast<int>(*seconds);
  }
  if (i < args.size() && (args[i] == "restore" || args[i] == "serve")) {
    command.action = args[i] == "restore" ? Action::restore : Action::serve;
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
  const uid_t uid = requesting_user_id();
  char buffer[4096];
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) return {uid, found->pw_gid};
  return {uid, ::getgid()};
}

bool root_owned_program(const char* path) {
  struct stat info {};
  return ::lstat(path, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == 0 && (info.st_mode & 022) == 0;
}

// Has systemd start the unit: systemctl from the system's own folders, in a clean environment.
void start_unit() {
  for (const char* systemctl : {"/usr/bin/systemctl", "/bin/systemctl"}) {
    if (!root_owned_program(systemctl)) continue;
    std::string unit(unit_name);
    char start[] = "start";
    char* argv[] = {const_cast<char*>(systemctl), start, unit.data(), nullptr};
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* envp[] = {path, nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, systemctl, nullptr, nullptr, argv, envp) == 0) (void)::waitpid(pid, nullptr, 0);
    return;
  }
}

// Starts the service as a process of its own: its own session, the root cgroups, no descriptor of
// this tool's, the root folder. The intermediate process ends at once, so nobody waits for it.
void start_detached(const std::string& system_root) {
  const pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    join_root_cgroups();
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close_range(3, ~0U, 0);
    (void)!::chdir("/");
    ::_exit(run_relay_service(system_root) ? 0 : 1);
  }
  (void)::waitpid(child, nullptr, 0);
}

void start_service(const std::string& system_root) {
  struct stat info {};
  if (system_root == "/" && ::stat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode)) {
    start_unit();
  } else {
    start_detached(system_root);
  }
}

// Asks the service `request`, starting it when it does not run, until `deadline`; its answer.
std::optional<std::string> ask_service(const std::string& system_root, const std::string& request,
                                       RelayClock::time_point deadline) {
  auto started = RelayClock::time_point::min();
  for (;;) {
    auto answer = ask_relay_service(system_root, request, deadline);
    if (answer) return answer->line;
    const int code = answer.error().code;
    if (code != ENOENT && code != ECONNREFUSED && code != ECONNRESET) return std::nullopt;
    if (RelayClock::now() >= deadline) return std::nullopt;
    if (code != ECONNRESET && RelayClock::now() >= started + start_retry) {
      start_service(system_root);
      started = RelayClock::now();
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
}

bool serve_pair(const std::string& system_root, const RegisteredPair& pair, RelayClock::time_point deadline) {
  const auto answer = ask_service(system_root, "serve " + pair.bus_id, deadline);
  if (answer && *answer == served_answer) return true;
  (void)fail("the relay service did not serve pair " + std::to_string(pair.number) + (answer ? ": " + *answer : ""));
  return false;
}

int restore(const std::string& system_root, const VirtualPairRegistry& registry, RelayClock::time_point deadline) {
  auto pairs = registry.pairs();
  if (!pairs) return fail("device registry: " + pairs.error().text);
  int status = 0;
  for (const auto& pair : *pairs) {
    if (!serve_pair(system_root, pair, deadline)) status = 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing of the caller (limits, umask, priority, signals) carries over to what this tool starts.
  const auto defaults = reset_to_system_defaults();
  const auto command = parse(std::vector<std::string_view>(argv + 1, argv + argc));
  if (!command) {
    return fail("usage: setupc [--silent] [--wait SECONDS] install N PortName=COM# PortName=COM# | restore | serve");
  }
  quiet = command->silent;
  if (::geteuid() != 0) return fail("installing, restoring or serving pairs needs root");
  if (!defaults) return fail("the system's defaults: " + defaults.error().text);

  const PortDeviceRoots roots = system_port_device_roots();
  if (command->action == Action::serve) {
    auto served = run_relay_service(roots.system);
    // Another service runs: it serves the pairs.
    if (!served && served.error().kind != ErrorKind::busy) return fail("relay service: " + served.error().text);
    return 0;
  }
  const auto deadline = RelayClock::now() + std::chrono::seconds(command->wait_seconds);
  const VirtualPairRegistry registry(roots.system);
  // A registry an earlier version wrote is completed on the first run, under the provisioning run's lock.
  if (auto completed = registry.complete_index(); !completed) return fail("device registry: " + completed.error().text);
  if (command->action == Action::restore) return restore(roots.system, registry, deadline);

  // The real ports as the machine names them without anyone's database (the lowest numbers that no
  // pair holds): a new pair keeps off their numbers, which are the ones a user's real ports usually
  // have. No pair is read for this.
  auto held = registry.held_port_numbers();
  if (!held) return fail("device registry: " + held.error().text);
  auto ttys = walk_sysfs_ttys(roots.sysfs, roots.dev);
  if (!ttys) return fail("ports: " + ttys.error().text);
  const auto real = numbers_for_this_run(ttys->size(), *held);
  const std::set<std::uint32_t> in_use(real.begin(), real.end());
  const auto [uid, gid] = requesting_user();
  const std::string suffix = std::to_string(command->pair);
  auto pair = registry.add_pair(command->pair, in_use, roots.dev + "/ttyCNCA" + suffix, roots.dev + "/ttyCNCB" + suffix,
                                uid, gid);
  if (!pair) return fail("pair " + suffix + ": " + pair.error().text);

  if (!serve_pair(roots.system, *pair, deadline)) {
    // Removing its folder makes the service let go of it, if it took it after all.
    (void)registry.remove_pair(*pair);
    return 1;
  }
  return 0;
}
