#include "os/linux/virtual_pair_registry.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "os/linux/posix_files.hpp"

namespace wren::os {

namespace {

constexpr std::string_view bus_prefix = "ROOT\\COM0COM\\";

std::string folder_name_of(std::string id) {
  std::replace(id.begin(), id.end(), '\\', '#');
  return id;
}

std::string id_of_folder_name(std::string name) {
  std::replace(name.begin(), name.end(), '#', '\\');
  return name;
}

std::map<std::string, std::string, std::less<>> parse_lines(std::string_view text) {
  std::map<std::string, std::string, std::less<>> values;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const std::size_t equals = line.find('=');
    if (equals != std::string_view::npos) values.emplace(line.substr(0, equals), line.substr(equals + 1));
  }
  return values;
}

std::optional<std::uint32_t> parse_number(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (status != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<RegisteredPair> read_pair(const std::string& folder, const std::string& name) {
  auto text = read_whole_file(folder + "/" + name + "/device");
  if (!text || text->empty()) return std::nullopt;
  auto values = parse_lines(*text);
  RegisteredPair pair;
  const auto number = parse_number(values["pair"]);
  if (!number) return std::nullopt;
  pair.number = *number;
  pair.bus_id = id_of_folder_name(name);
  pair.folder = folder + "/" + name;
  pair.port_a = values["port-a"];
  pair.port_b = values["port-b"];
  pair.link_a = values["link-a"];
  pair.link_b = values["link-b"];
  pair.user = parse_number(values["user"]).value_or(0);
  pair.group = parse_number(values["group"]).value_or(0);
  return pair;
}

std::string bus_id_for_index(std::uint32_t index) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%04u", index);
  return std::string(bus_prefix) + digits;
}

std::string property_file(const RegisteredPair& pair, const std::string& key) { return pair.folder + "/properties/" + key; }

}  // namespace

std::string upper_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string endpoint_instance_id(std::uint32_t number, PairSide side) {
  return std::string(side == PairSide::a ? "COM0COM\\PORT\\CNCA" : "COM0COM\\PORT\\CNCB") + std::to_string(number);
}

Result<std::vector<RegisteredPair>> VirtualPairRegistry::pairs() const {
  DIR* dir = ::opendir(folder_.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return std::vector<RegisteredPair>{};
    return std::unexpected(last_error());
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.starts_with(folder_name_of(std::string(bus_prefix)))) names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  std::vector<RegisteredPair> found;
  for (const auto& name : names) {
    if (auto pair = read_pair(folder_, name)) found.push_back(std::move(*pair));
  }
  return found;
}

Result<std::optional<RegisteredPair>> VirtualPairRegistry::find_by_instance_id(const std::string& instance_id) const {
  auto all = pairs();
  if (!all) return std::unexpected(all.error());
  const std::string wanted = upper_ascii(instance_id);
  for (auto& pair : *all) {
    if (wanted == pair.bus_id || wanted == endpoint_instance_id(pair.number, PairSide::a) ||
        wanted == endpoint_instance_id(pair.number, PairSide::b)) {
      return std::optional<RegisteredPair>(std::move(pair));
    }
  }
  return std::optional<RegisteredPair>();
}

bool VirtualPairRegistry::relay_running(const RegisteredPair& pair) {
  Fd lock(::open(relay_lock_path(pair).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!lock.valid()) return false;
  // The relay holds the lock exclusively; a shared lock that can be had means it is gone.
  if (::flock(lock.get(), LOCK_SH | LOCK_NB) == 0) return false;
  return errno == EWOULDBLOCK;
}

Result<RegisteredPair> VirtualPairRegistry::add_pair(std::uint32_t number, const std::string& port_a,
                                                     const std::string& port_b, const std::string& link_a,
                                                     const std::string& link_b, std::uint32_t user,
                                                     std::uint32_t group) const {
  auto existing = pairs();
  if (!existing) return std::unexpected(existing.error());
  std::set<std::string> taken;
  for (const auto& pair : *existing) {
    if (pair.number == number) return std::unexpected(error_from_errno(EEXIST));
    taken.insert(pair.bus_id);
  }
  std::uint32_t index = 0;
  while (taken.contains(bus_id_for_index(index))) ++index;

  if (auto made = make_folders(folder_, 0755); !made) return std::unexpected(made.error());
  RegisteredPair pair{number, bus_id_for_index(index), folder_ + "/" + folder_name_of(bus_id_for_index(index)),
                      port_a, port_b, link_a, link_b, user, group};
  // Built under a temporary name and renamed into place, so the pair appears whole.
  const std::string building = folder_ + "/.new-" + std::to_string(::getpid());
  std::error_code ignored;
  std::filesystem::remove_all(building, ignored);
  if (::mkdir(building.c_str(), 0755) != 0 || ::mkdir((building + "/properties").c_str(), 0755) != 0) {
    return std::unexpected(last_error());
  }
  const std::string device = "pair=" + std::to_string(number) + "\nport-a=" + port_a + "\nport-b=" + port_b +
                             "\nlink-a=" + link_a + "\nlink-b=" + link_b + "\nuser=" + std::to_string(user) +
                             "\ngroup=" + std::to_string(group) + "\n";
  if (auto written = replace_file(building + "/device", device, 0644); !written) return std::unexpected(written.error());
  if (::rename(building.c_str(), pair.folder.c_str()) != 0) {
    const Error error = last_error();
    std::filesystem::remove_all(building, ignored);
    return std::unexpected(error);
  }
  return pair;
}

Result<void> VirtualPairRegistry::remove_pair(const RegisteredPair& pair) {
  // Renamed away first, so readers see the pair vanish at once.
  const std::string leaving = parent_folder(pair.folder) + "/.gone-" + std::to_string(::getpid());
  if (::rename(pair.folder.c_str(), leaving.c_str()) != 0) return std::unexpected(last_error());
  std::error_code error;
  std::filesystem::remove_all(leaving, error);
  if (error) return std::unexpected(error_from_errno(error.value()));
  return {};
}

Result<std::optional<std::string>> VirtualPairRegistry::read_property(const RegisteredPair& pair, const std::string& key) {
  bool missing = false;
  auto data = read_whole_file(property_file(pair, key), &missing);
  if (!data) return std::unexpected(data.error());
  if (missing) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*data));
}

Result<void> VirtualPairRegistry::write_property(const RegisteredPair& pair, const std::string& key, std::string_view value) {
  return replace_file(property_file(pair, key), value, 0644);
}

}  // namespace wren::os
