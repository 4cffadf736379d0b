#pragma once

// A user's COM name database of real ports: which COM number belongs to which device identity. A
// number is handed out, lowest free first, the first time an identity is seen and kept for good, so
// a device keeps its name across runs and replugs. The numbers of virtual pairs belong to the
// machine's pair registry (virtual_pair_registry.hpp); the caller hands them in as reserved, and a
// real port never keeps or takes one of them. Every process of the user uses the same database
// folder; an exclusive lock on a lock file in it keeps two processes from assigning at once (the
// kernel drops the lock of a process that dies). Only the user's own programs use it: the elevated
// tools keep nothing in a user's home.
//
// Files in the folder: "com-names" (one "N<TAB>identity" line per assigned number) and
// "com-names.lock". Threads: any thread; every call takes the lock for its whole run.

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "os/error.hpp"

namespace wren::os {

class ComNameDb {
 public:
  explicit ComNameDb(std::string folder) : folder_(std::move(folder)) {}

  // The COM number of each identity, in the order given, none of them in `reserved`. Identities seen
  // for the first time, and identities whose stored number is now reserved, get the lowest free
  // numbers, in the order given, and are stored before the call returns. Creates the folder (mode
  // 0700) when it is missing. Lines of the file that cannot be read are dropped.
  [[nodiscard]] Result<std::vector<std::uint32_t>> assign_numbers(std::span<const std::string> identities,
                                                                  const std::set<std::uint32_t>& reserved = {});

  [[nodiscard]] const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
};

// Numbers without a database, for a caller that keeps no memory of real ports (the elevated
// tools): the lowest numbers not in `reserved`, in the order given.
[[nodiscard]] std::vector<std::uint32_t> numbers_for_this_run(std::size_t count, const std::set<std::uint32_t>& reserved);

// WRENPORT_COM_DB_DIR when set; otherwise the user's state folder ("$XDG_STATE_HOME/wrenport", else
// "~/.local/state/wrenport").
[[nodiscard]] std::string default_com_name_db_folder();

}  // namespace wren::os
