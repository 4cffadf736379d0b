#pragma once

// The machine-wide lock that admits one virtual-pair provisioning run at a time. It is taken
// without waiting; a holder that dies releases it, so the next run takes it as its own.
//
// Threads: one `LockHandle` is used by one thread; dropping it releases the lock if it was taken
// and closes the handle.

#include <cstdint>
#include <memory>
#include <string_view>

#include "os/error.hpp"

namespace wren::os {

enum class TryTake : std::uint8_t { taken, held_elsewhere };

class LockHandle {
 public:
  virtual ~LockHandle() = default;

  // Tries to take the lock without waiting.
  [[nodiscard]] virtual Result<TryTake> try_take() = 0;
};

class ProvisioningLocks {
 public:
  virtual ~ProvisioningLocks() = default;

  // Creates or opens the lock called `name` ("Local\" and the lock's name), not taking it.
  [[nodiscard]] virtual Result<std::unique_ptr<LockHandle>> open(std::string_view name) = 0;
};

// Lock files in the system's run folder (under WRENPORT_SYSTEM_ROOT when set), which only root may
// open, so no other user can hold a lock.
[[nodiscard]] std::unique_ptr<ProvisioningLocks> make_system_provisioning_locks();

}  // namespace wren::os
