#pragma once

// The machine's COM name database: which COM number belongs to which device identity. A number is
// handed out, lowest free first, the first time an identity is seen and kept for good, so a device
// keeps its name across runs and replugs, and a virtual port never takes a real port's number.
// Every process of the system uses the same database folder; an exclusive lock on a lock file in
// it keeps two processes from assigning at once (the kernel drops the lock of a process that dies).
//
// Files in the folder: "com-names" (one "N<TAB>identity" line per assigned number) and
// "com-names.lock". Threads: any thread; every call takes the lock for its whole run.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "os/error.hpp"

namespace wren::os {

class ComNameDb {
 public:
  explicit ComNameDb(std::string folder) : folder_(std::move(folder)) {}

  // The COM number of each identity, in the order given. Identities seen for the first time get
  // the lowest free numbers, in the order given, and are stored before the call returns. Creates
  // the folder (mode 0700) when it is missing. Lines of the file that cannot be read are dropped.
  [[nodiscard]] Result<std::vector<std::uint32_t>> assign_numbers(std::span<const std::string> identities);

  [[nodiscard]] const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
};

// WRENPORT_COM_DB_DIR when set; otherwise the state folder ("$XDG_STATE_HOME/wrenport", else
// "~/.local/state/wrenport") of the user the process works for: under pkexec that is the calling
// user (PKEXEC_UID), so the elevated tools share the user's database.
[[nodiscard]] std::string default_com_name_db_folder();

}  // namespace wren::os
