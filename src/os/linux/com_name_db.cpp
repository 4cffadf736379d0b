#include "os/linux/com_name_db.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>

namespace wren::os {

namespace {

Error last_error() { return error_from_errno(errno); }

// Closes a descriptor when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

Result<void> make_folders(const std::string& path) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
    if (slash == std::string::npos) return {};
  }
}

Result<std::string> read_whole(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::string();
    return std::unexpected(last_error());
  }
  std::string data;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return data;
    data.append(chunk, static_cast<std::size_t>(n));
  }
}

Result<void> write_whole(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Replaces the file in one step, so a reader never sees half a database.
Result<void> replace_file(const std::string& path, std::string_view data) {
  const std::string temporary = path + ".new";
  {
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return std::unexpected(last_error());
    if (auto written = write_whole(fd.get(), data); !written) return written;
    if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

// identity -> number; the first line of an identity, and the first line of a number, win.
std::map<std::string, std::uint32_t, std::less<>> parse_entries(std::string_view text) {
  std::map<std::string, std::uint32_t, std::less<>> entries;
  std::set<std::uint32_t> taken;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos || tab + 1 == line.size()) continue;
    std::uint32_t number = 0;
    const auto [rest, status] = std::from_chars(line.data(), line.data() + tab, number);
    if (status != std::errc() || rest != line.data() + tab || number == 0 || taken.contains(number)) continue;
    if (entries.emplace(std::string(line.substr(tab + 1)), number).second) taken.insert(number);
  }
  return entries;
}

std::string user_home() {
  if (const char* uid_text = std::getenv("PKEXEC_UID"); uid_text != nullptr && ::geteuid() == 0) {
    uid_t uid = 0;
    const std::string_view text(uid_text);
    if (std::from_chars(text.data(), text.data() + text.size(), uid).ec == std::errc()) {
      char buffer[4096];
      passwd entry{};
      passwd* found = nullptr;
      if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) return found->pw_dir;
    }
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  char buffer[4096];
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) return found->pw_dir;
  return "/";
}

}  // namespace

Result<std::vector<std::uint32_t>> ComNameDb::assign_numbers(std::span<const std::string> identities) {
  if (auto made = make_folders(folder_); !made) return std::unexpected(made.error());
  const std::string lock_path = folder_ + "/com-names.lock";
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return std::unexpected(last_error());
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }

  const std::string path = folder_ + "/com-names";
  auto text = read_whole(path);
  if (!text) return std::unexpected(text.error());
  auto entries = parse_entries(*text);
  std::set<std::uint32_t> used;
  for (const auto& [identity, number] : entries) used.insert(number);

  std::vector<std::uint32_t> numbers;
  numbers.reserve(identities.size());
  bool changed = false;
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
    std::multimap<std::uint32_t, std::string_view> by_number;
    for (const auto& [identity, number] : entries) by_number.emplace(number, identity);
    std::string out;
    for (const auto& [number, identity] : by_number) {
      out += std::to_string(number);
      out += '\t';
      out += identity;
      out += '\n';
    }
    if (auto replaced = replace_file(path, out); !replaced) return std::unexpected(replaced.error());
  }
  return numbers;
}

std::string default_com_name_db_folder() {
  if (const char* folder = std::getenv("WRENPORT_COM_DB_DIR"); folder != nullptr && folder[0] != '\0') return folder;
  const bool elevated_for_user = ::geteuid() == 0 && std::getenv("PKEXEC_UID") != nullptr;
  if (const char* state = std::getenv("XDG_STATE_HOME"); !elevated_for_user && state != nullptr && state[0] == '/') {
    return std::string(state) + "/wrenport";
  }
  return user_home() + "/.local/state/wrenport";
}

}  // namespace wren::os
