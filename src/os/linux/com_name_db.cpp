/*
 * Gives COM numbers to device identities, stored per user in a locked text file. assign_numbers
 * creates the folder, takes an exclusive lock on the lock file, reads and parses the stored lines,
 * and frees stored numbers that are now reserved. It then hands the lowest free numbers to new
 * identities and rewrites the file only when something changed. numbers_for_this_run picks numbers
 * the same way without touching any file.
 */
#include "os/linux/com_name_db.hpp"

#include "os/linux/posix_files.hpp"
#include "os/utf8.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>

namespace wren::os {

namespace {

// identity -> number; the first line of an identity, and the first line of a number, win.
std::map<std::string, std::uint32_t, std::less<>> parse_entries(std::string_view text) {
  std::map<std::string, std::uint32_t, std::less<>> entries;
  // Numbers already given to an identity; a later line with the same number is dropped.
  std::set<std::uint32_t> taken;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const std::size_t tab = line.find('\t');
    // Lines without a tab, or with an empty identity, are skipped.
    if (tab == std::string_view::npos || tab + 1 == line.size()) continue;
    const auto number = parse_unsigned<std::uint32_t>(line.substr(0, tab));
    if (!number || *number == 0 || taken.contains(*number)) continue;
    // A repeated identity keeps its first number, and the later number stays free: "2\tA" then
    // "5\tA" gives A=2 and leaves 5 unused.
    if (entries.emplace(std::string(line.substr(tab + 1)), *number).second) taken.insert(*number);
  }
  return entries;
}

std::string user_home() {
  // HOME counts only when it is absolute; otherwise the password entry of the effective user is
  // used, else "/".
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  char buffer[4096];
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) return found->pw_dir;
  return "/";
}

}  // namespace

Result<std::vector<std::uint32_t>> ComNameDb::assign_numbers(std::span<const std::string> identities,
                                                             const std::set<std::uint32_t>& reserved) {
  if (auto made = make_folders(folder_, 0700); !made) return std::unexpected(made.error());
  const std::string lock_path = folder_ + "/com-names.lock";
  // O_NOFOLLOW makes the open fail when the lock path is a symbolic link.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return std::unexpected(last_error());
  // Root's own program can work in a user's database (sudo keeps HOME): what it creates stays the user's.
  if (auto adopted = adopt_folder_owner(lock.get(), folder_); !adopted) return std::unexpected(adopted.error());
  // Blocks until the lock is ours, retrying after signals; the lock is held until `lock` closes
  // when the function returns.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }

  const std::string path = folder_ + "/com-names";
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(text.error());
  auto entries = parse_entries(*text);
  // A number that a virtual pair took since it was stored goes back; its port gets a new one.
  bool changed = std::erase_if(entries, [&](const auto& entry) { return reserved.contains(entry.second); }) > 0;
  std::set<std::uint32_t> used = reserved;
  for (const auto& [identity, number] : entries) used.insert(number);

  std::vector<std::uint32_t> numbers;
  numbers.reserve(identities.size());
  // The candidate only rises, since every number below it is already in `used`. With reserved
  // {1,3} and stored A=2, new identities B and C get 4 and 5.
  std::uint32_t candidate = 1;
  for (const std::string& identity : identities) {
    if (const auto found = entries.find(identity); found != entries.end()) {
      numbers.push_back(found->second);
      continue;
    }
    while (used.contains(candidate)) ++candidate;
    used.insert(candidate);
    entries.emplace(identity, candidate);
    numbers.push_back(candidate);
    changed = true;
  }

  if (changed) {
    // Orders the rewritten lines by ascending number.
    std::multimap<std::uint32_t, std::string_view> by_number;
    for (const auto& [identity, number] : entries) by_number.emplace(number, identity);
    std::string out;
    for (const auto& [number, identity] : by_number) {
      out += std::to_string(number);
      out += '\t';
      out += identity;
      out += '\n';
    }
    if (auto replaced = replace_file(path, out, 0600); !replaced) return std::unexpected(replaced.error());
  }
  return numbers;
}

std::vector<std::uint32_t> numbers_for_this_run(std::size_t count, const std::set<std::uint32_t>& reserved) {
  std::vector<std::uint32_t> numbers;
  numbers.reserve(count);
  // With count 3 and reserved {2}, this yields 1, 3, 4.
  for (std::uint32_t candidate = 1; numbers.size() < count; ++candidate) {
    if (!reserved.contains(candidate)) numbers.push_back(candidate);
  }
  return numbers;
}

std::string default_com_name_db_folder() {
  if (const char* folder = std::getenv("WRENPORT_COM_DB_DIR"); folder != nullptr && folder[0] != '\0') return folder;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
    return std::string(state) + "/wrenport";
  }
  return user_home() + "/.local/state/wrenport";
}

}  // namespace wren::os
