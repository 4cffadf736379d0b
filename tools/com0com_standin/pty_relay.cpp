#include "pty_relay.hpp"

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

#include "com0com_standin/relay_copier.hpp"
#include "com0com_standin/relay_keeper.hpp"
#include "os/linux/relay_service.hpp"
#include "os/linux/virtual_pair_registry.hpp"

namespace wren::os {

using namespace relay;

Result<void> run_relay_service(const std::string& system_root) {
  auto folder = open_relay_service_folder(system_root, true);
  if (!folder) return std::unexpected(folder.error());
  // Readable by root only, or whoever could open it could hold it and no service could run.
  auto lock = open_private_lock_file(folder->get(), std::string(relay_service_lock_name));
  if (!lock) return std::unexpected(lock.error());
  if (::flock(lock->get(), LOCK_EX | LOCK_NB) != 0) return std::unexpected(last_error());

  // Every pair costs each process seven descriptors.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  if (::sigprocmask(SIG_BLOCK, &stops, nullptr) != 0) return std::unexpected(last_error());
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);

  Service service{system_root, VirtualPairRegistry(system_root), std::move(*lock), std::move(*folder), Fd(), Fd(),
                  Fd(), {}};
  // The heartbeat, shared by every process the service forks.
  void* shared = ::mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                        -1, 0);
  if (shared == MAP_FAILED) return std::unexpected(last_error());
  service.heartbeat = new (shared) std::atomic<std::uint64_t>(0);
  service.signals = Fd(::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK));
  service.stop = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!service.signals.valid() || !service.stop.valid()) return std::unexpected(last_error());
  auto listener = listen_in(service.folder.get());
  if (!listener) return std::unexpected(listener.error());
  service.listener = std::move(*listener);

  // Every installed pair is served from the start; one that cannot be stays phantom.
  auto installed = service.registry.pairs();
  if (!installed) {
    service.remove_traces();
    return std::unexpected(installed.error());
  }
  for (const auto& registered : *installed) {
    if (auto pair = make_served_pair(registered)) service.table.insert_or_assign(registered.bus_id, std::move(*pair));
  }
  if (service.table.empty()) {
    service.remove_traces();
    return {};
  }

  ::prctl(PR_SET_NAME, "wrenport-keeper");
  // The pairs are listed once both processes are recorded; a pair whose FIFO cannot be made is let
  // go by the copier, which finds none to open.
  auto copier = fork_partner(
      service, Role::copier, {}, [&service](Partner keeper) { return copy(service, std::move(keeper)); },
      [&service] {
        for (auto& [bus, pair] : service.table) (void)open_pair_liveness(service.registry, pair);
      });
  if (!copier) {
    service.remove_traces();
    return std::unexpected(copier.error());
  }
  (void)keep(service, std::move(*copier));
  return {};
}

}  // namespace wren::os
