#include "os/linux/virtual_pair_registry.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>

#include "os/linux/posix_files.hpp"
#include "os/linux/system_paths.hpp"
#include "os/utf8.hpp"

namespace wren::os {

namespace {

constexpr std::string_view bus_prefix = "ROOT\\COM0COM\\";
// Far above what a pair's files hold; a larger file is no pair's.
constexpr std::size_t file_limit = 64 * 1024;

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

std::string bus_id_for_index(std::uint32_t index) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%04u", index);
  return std::string(bus_prefix) + digits;
}

// The folder `beneath` the system root; nothing when it was never made.
Result<std::optional<Fd>> open_if_made(const std::string& root, std::string_view beneath) {
  auto system = open_trusted_folder(root);
  auto folder = system ? open_folder_beneath(system->get(), beneath) : std::move(system);
  if (folder) return std::optional<Fd>(std::move(*folder));
  if (folder.error().code == ENOENT) return std::optional<Fd>();
  return std::unexpected(folder.error());
}

// The registry's folder; nothing when it was never made.
Result<std::optional<Fd>> open_registry(const std::string& root) { return open_if_made(root, device_registry_beneath_root); }

Result<Fd> open_existing_registry(const std::string& root) {
  auto registry = open_registry(root);
  if (!registry) return std::unexpected(registry.error());
  if (!*registry) return std::unexpected(error_from_errno(ENOENT));
  return std::move(**registry);
}

// A file of the registry, whole; nothing when it is missing.
Result<std::optional<std::string>> read_registry_file(int registry, const std::string& relative) {
  auto file = open_file_beneath(registry, relative, O_RDONLY);
  if (!file && file.error().code == ENOENT) return std::optional<std::string>();
  if (!file) return std::unexpected(file.error());
  auto data = read_rest(file->get(), file_limit);
  if (!data) return std::unexpected(data.error());
  return std::optional<std::string>(std::move(*data));
}

// Whether the relay service holds the liveness FIFO in the pair folder `folder` open for reading.
bool served_in(int folder) {
  // Opening a FIFO for writing without waiting fails with ENXIO while nobody has it open for
  // reading; only root may, and only the relay service does.
  Fd alive(::openat(folder, std::string(relay_alive_name).c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  struct stat info {};
  return alive.valid() && ::fstat(alive.get(), &info) == 0 && S_ISFIFO(info.st_mode);
}

// The pair in the registry folder `name`: its device file and its liveness, read through one
// descriptor of the folder. Nothing when the folder holds no pair.
std::optional<RegisteredPair> read_pair(int registry, const std::string& root, const std::string& name) {
  auto folder = open_folder_beneath(registry, name);
  if (!folder) return std::nullopt;
  auto text = read_registry_file(folder->get(), "device");
  if (!text || !*text || (*text)->empty()) return std::nullopt;
  auto values = parse_lines(**text);
  RegisteredPair pair;
  const auto number = parse_unsigned<std::uint32_t>(values["pair"]);
  if (!number) return std::nullopt;
  pair.number = *number;
  pair.bus_id = id_of_folder_name(name);
  pair.folder = device_registry_folder(root) + "/" + name;
  pair.port_a = values["port-a"];
  pair.port_b = values["port-b"];
  pair.link_a = values["link-a"];
  pair.link_b = values["link-b"];
  pair.owner_uid = parse_unsigned<std::uint32_t>(values["owner-uid"]).value_or(0);
  pair.owner_gid = parse_unsigned<std::uint32_t>(values["owner-gid"]).value_or(0);
  pair.served = served_in(folder->get());
  return pair;
}

// The names of the entries of `folder` (a listing: no entry is opened).
Result<std::vector<std::string>> entry_names(int folder) {
  Fd listed(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!listed.valid()) return std::unexpected(last_error());
  DIR* dir = ::fdopendir(listed.get());
  if (dir == nullptr) return std::unexpected(last_error());
  listed.release();  // the listing owns it now
  // fdopendir reads from the descriptor's offset, shared with `folder`.
  ::rewinddir(dir);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// The registry folders of installed pairs, in order.
Result<std::vector<std::string>> pair_folder_names(int registry) {
  auto names = entry_names(registry);
  if (!names) return std::unexpected(names.error());
  std::erase_if(*names, [](const std::string& name) { return !name.starts_with(folder_name_of(std::string(bus_prefix))); });
  std::sort(names->begin(), names->end());
  return names;
}

Result<std::vector<RegisteredPair>> read_pairs(int registry, const std::string& root) {
  auto names = pair_folder_names(registry);
  if (!names) return std::unexpected(names.error());
  std::vector<RegisteredPair> found;
  for (const auto& name : *names) {
    if (auto pair = read_pair(registry, root, name)) found.push_back(std::move(*pair));
  }
  return found;
}

// A COM number held by a pair: an empty file "COM" N "@" and the pair's registry folder name in the
// folder of held numbers, so that one listing of that folder and one of the registry give every
// held number without opening a pair. A hold whose pair folder is not there (a run that died
// between the two) holds nothing.
std::string hold_name(std::string_view port, const std::string& pair_folder) {
  return std::string(port) + "@" + pair_folder;
}

// The holds of the registry folder `pair_folder` among `holds`.
std::vector<std::string> holds_of(const std::vector<std::string>& holds, const std::string& pair_folder) {
  std::vector<std::string> found;
  for (const auto& hold : holds) {
    if (hold.ends_with("@" + pair_folder)) found.push_back(hold);
  }
  return found;
}

Result<std::set<std::uint32_t>> held_numbers_in(int registry, int held) {
  auto pairs = pair_folder_names(registry);
  if (!pairs) return std::unexpected(pairs.error());
  auto holds = entry_names(held);
  if (!holds) return std::unexpected(holds.error());
  const std::set<std::string> installed(pairs->begin(), pairs->end());
  std::set<std::uint32_t> numbers;
  for (const auto& hold : *holds) {
    const std::size_t at = hold.find('@');
    if (at == std::string::npos || !installed.contains(hold.substr(at + 1))) continue;
    if (const auto number = com_number(std::string_view(hold).substr(0, at))) numbers.insert(*number);
  }
  return numbers;
}

Result<Fd> open_held_numbers(const std::string& root, std::optional<mode_t> create) {
  auto system = open_trusted_folder(root);
  if (!system) return std::unexpected(system.error());
  return open_folder_beneath(system->get(), held_port_numbers_beneath_root, create);
}

// The folder of pair folders: for each pair whose folder is not its own number's, a file named by
// the pair number that holds the pair's folder name, made before that folder appears and removed
// after it went; and the marker, once every pair has its entry and its held numbers. A registry
// written before these existed put each pair under the lowest free bus id and held no numbers
// beside it: the setup tool completes it once (complete_index) and until then every look that
// needs a pair's folder or numbers reads every pair.
constexpr std::string_view complete_marker = "complete";

// The folder of pair folders; nothing when it was never made.
Result<std::optional<Fd>> open_pair_folders(const std::string& root) { return open_if_made(root, pair_folders_beneath_root); }

bool index_complete(const std::optional<Fd>& index) {
  struct stat info {};
  return index && ::fstatat(index->get(), std::string(complete_marker).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(info.st_mode);
}

// The folder of pair `number`: the one its entry names, else its own.
Result<std::string> folder_of_number(const std::optional<Fd>& index, std::uint32_t number) {
  const std::string own = folder_name_of(bus_id_for_index(number));
  if (!index) return own;
  auto entry = read_registry_file(index->get(), std::to_string(number));
  if (!entry) return std::unexpected(entry.error());
  if (!*entry) return own;
  const std::string& name = **entry;
  if (!name.starts_with(folder_name_of(std::string(bus_prefix))) || name.find('/') != std::string::npos) {
    return std::unexpected(error_from_errno(EINVAL));
  }
  return name;
}

// The registry folder of the pair an instance id names, a bus id (its own folder) or an endpoint id
// (any letter case); nothing for an id no pair has.
Result<std::optional<std::string>> pair_folder_of(const std::optional<Fd>& index, const std::string& instance_id) {
  const std::string id = upper_ascii(instance_id);
  if (id.starts_with(bus_prefix)) {
    const auto number = parse_unsigned<std::uint32_t>(std::string_view(id).substr(bus_prefix.size()));
    if (number && bus_id_for_index(*number) == id) return std::optional(folder_name_of(id));
    return std::optional<std::string>();
  }
  for (const PairSide side : {PairSide::a, PairSide::b}) {
    const std::string prefix = endpoint_instance_id(0, side).substr(0, endpoint_instance_id(0, side).size() - 1);
    if (!id.starts_with(prefix)) continue;
    const auto number = parse_unsigned<std::uint32_t>(std::string_view(id).substr(prefix.size()));
    if (!number || endpoint_instance_id(*number, side) != id) continue;
    auto folder = folder_of_number(index, *number);
    if (!folder) return std::unexpected(folder.error());
    return std::optional(std::move(*folder));
  }
  return std::optional<std::string>();
}

bool has_instance_id(const RegisteredPair& pair, const std::string& upper_id) {
  return upper_id == pair.bus_id || upper_id == endpoint_instance_id(pair.number, PairSide::a) ||
         upper_id == endpoint_instance_id(pair.number, PairSide::b);
}

// The COM numbers the pairs hold: their held-number files (`held` is -1 when that folder was never
// made), and while the index is not complete the numbers in every pair's device file as well.
Result<std::set<std::uint32_t>> held_numbers(int registry, int held, const std::optional<Fd>& index,
                                            const std::string& root) {
  auto numbers = held < 0 ? std::set<std::uint32_t>{} : held_numbers_in(registry, held);
  if (!numbers || index_complete(index)) return numbers;
  auto pairs = read_pairs(registry, root);
  if (!pairs) return std::unexpected(pairs.error());
  for (const auto& pair : *pairs) {
    for (const PairSide side : {PairSide::a, PairSide::b}) {
      if (const auto number = com_number(pair.port(side))) numbers->insert(*number);
    }
  }
  return numbers;
}

}  // namespace

std::string endpoint_instance_id(std::uint32_t number, PairSide side) {
  return std::string(side == PairSide::a ? "COM0COM\\PORT\\CNCA" : "COM0COM\\PORT\\CNCB") + std::to_string(number);
}

std::optional<std::uint32_t> com_number(std::string_view port_name) {
  if (!port_name.starts_with("COM")) return std::nullopt;
  return parse_unsigned<std::uint32_t>(port_name.substr(3));
}

Result<std::vector<RegisteredPair>> VirtualPairRegistry::pairs() const {
  auto registry = open_registry(root_);
  if (!registry) return std::unexpected(registry.error());
  if (!*registry) return std::vector<RegisteredPair>{};
  return read_pairs((*registry)->get(), root_);
}

Result<std::optional<RegisteredPair>> VirtualPairRegistry::find_by_instance_id(const std::string& instance_id) const {
  auto registry = open_registry(root_);
  if (!registry) return std::unexpected(registry.error());
  if (!*registry) return std::optional<RegisteredPair>();
  auto index = open_pair_folders(root_);
  if (!index) return std::unexpected(index.error());
  auto name = pair_folder_of(*index, instance_id);
  if (!name) return std::unexpected(name.error());
  if (!*name) return std::optional<RegisteredPair>();
  const std::string wanted = upper_ascii(instance_id);
  auto pair = read_pair((*registry)->get(), root_, **name);
  if (pair && has_instance_id(*pair, wanted)) return pair;
  if (index_complete(*index)) return std::optional<RegisteredPair>();
  auto all = read_pairs((*registry)->get(), root_);
  if (!all) return std::unexpected(all.error());
  for (auto& listed : *all) {
    if (has_instance_id(listed, wanted)) return std::optional(std::move(listed));
  }
  return std::optional<RegisteredPair>();
}

Result<std::optional<std::string>> VirtualPairRegistry::bus_id_of(const std::string& instance_id) const {
  auto index = open_pair_folders(root_);
  if (!index) return std::unexpected(index.error());
  if (!index_complete(*index)) {
    auto pair = find_by_instance_id(instance_id);
    if (!pair) return std::unexpected(pair.error());
    return *pair ? std::optional((*pair)->bus_id) : std::nullopt;
  }
  auto name = pair_folder_of(*index, instance_id);
  if (!name) return std::unexpected(name.error());
  return *name ? std::optional(id_of_folder_name(**name)) : std::nullopt;
}

Result<std::set<std::uint32_t>> VirtualPairRegistry::held_port_numbers() const {
  auto registry = open_registry(root_);
  if (!registry) return std::unexpected(registry.error());
  if (!*registry) return std::set<std::uint32_t>{};
  auto index = open_pair_folders(root_);
  if (!index) return std::unexpected(index.error());
  auto held = open_held_numbers(root_, std::nullopt);
  if (!held && held.error().code != ENOENT) return std::unexpected(held.error());
  return held_numbers((*registry)->get(), held ? held->get() : -1, *index, root_);
}

Result<void> VirtualPairRegistry::complete_index() const {
  auto system = open_trusted_folder(root_);
  if (!system) return std::unexpected(system.error());
  auto index = open_folder_beneath(system->get(), pair_folders_beneath_root, 0755);
  if (!index) return std::unexpected(index.error());
  std::optional<Fd> opened(std::move(*index));
  if (index_complete(opened)) return {};
  auto registry = open_folder_beneath(system->get(), device_registry_beneath_root, 0755);
  if (!registry) return std::unexpected(registry.error());
  auto held = open_folder_beneath(system->get(), held_port_numbers_beneath_root, 0755);
  if (!held) return std::unexpected(held.error());
  auto pairs = read_pairs(registry->get(), root_);
  if (!pairs) return std::unexpected(pairs.error());
  for (const auto& pair : *pairs) {
    const std::string name = folder_name_of(pair.bus_id);
    for (const PairSide side : {PairSide::a, PairSide::b}) {
      auto hold = open_file_beneath(held->get(), hold_name(pair.port(side), name), O_WRONLY | O_CREAT, 0644);
      if (!hold) return std::unexpected(hold.error());
    }
    if (name == folder_name_of(bus_id_for_index(pair.number))) continue;
    if (auto entry = replace_file_in(opened->get(), std::to_string(pair.number), name, 0644); !entry) return entry;
  }
  // Written last: a run that died before it leaves the registry to be completed again.
  return replace_file_in(opened->get(), std::string(complete_marker), "", 0644);
}

Result<Fd> VirtualPairRegistry::open_registry_folder() const { return open_existing_registry(root_); }

Result<Fd> VirtualPairRegistry::open_pair_folder(const RegisteredPair& pair) const {
  auto registry = open_existing_registry(root_);
  if (!registry) return std::unexpected(registry.error());
  return open_folder_beneath(registry->get(), folder_name(pair.bus_id));
}

std::string VirtualPairRegistry::folder_name(const std::string& bus_id) { return folder_name_of(bus_id); }

bool VirtualPairRegistry::relay_running(const RegisteredPair& pair) const {
  auto folder = open_pair_folder(pair);
  return folder && served_in(folder->get());
}

Result<RegisteredPair> VirtualPairRegistry::add_pair(std::uint32_t number, const std::set<std::uint32_t>& also_taken,
                                                     const std::string& link_a, const std::string& link_b,
                                                     uid_t owner_uid, gid_t owner_gid) const {
  auto system = open_trusted_folder(root_);
  if (!system) return std::unexpected(system.error());
  auto registry = open_folder_beneath(system->get(), device_registry_beneath_root, 0755);
  if (!registry) return std::unexpected(registry.error());
  auto held = open_folder_beneath(system->get(), held_port_numbers_beneath_root, 0755);
  if (!held) return std::unexpected(held.error());
  auto pair_folders = open_folder_beneath(system->get(), pair_folders_beneath_root, 0755);
  if (!pair_folders) return std::unexpected(pair_folders.error());
  const std::optional<Fd> index(std::move(*pair_folders));
  auto installed = find_by_instance_id(endpoint_instance_id(number, PairSide::a));
  if (!installed) return std::unexpected(installed.error());
  if (*installed) return std::unexpected(error_from_errno(EEXIST));
  // The pair's own folder, unless a pair of an earlier registry has it: then the lowest free one,
  // which the pair's entry names.
  const std::string own = folder_name_of(bus_id_for_index(number));
  std::string name = own;
  struct stat existing {};
  if (::fstatat(registry->get(), own.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    auto names = pair_folder_names(registry->get());
    if (!names) return std::unexpected(names.error());
    const std::set<std::string> used(names->begin(), names->end());
    std::uint32_t bus = 0;
    while (used.contains(folder_name_of(bus_id_for_index(bus)))) ++bus;
    name = folder_name_of(bus_id_for_index(bus));
  } else if (errno != ENOENT) {
    return std::unexpected(last_error());
  }
  const std::string entry = std::to_string(number);
  auto taken = held_numbers(registry->get(), held->get(), index, root_);
  if (!taken) return std::unexpected(taken.error());
  taken->insert(also_taken.begin(), also_taken.end());
  std::uint32_t ports[2] = {1, 1};
  for (std::uint32_t& port : ports) {
    while (taken->contains(port)) ++port;
    taken->insert(port);
  }
  RegisteredPair pair{number, id_of_folder_name(name), device_registry_folder(root_) + "/" + name,
                      "COM" + std::to_string(ports[0]), "COM" + std::to_string(ports[1]), link_a, link_b,
                      owner_uid, owner_gid};
  // What a run that died left of this pair's name goes first.
  auto holds = entry_names(held->get());
  if (!holds) return std::unexpected(holds.error());
  for (const auto& stale : holds_of(*holds, name)) {
    if (::unlinkat(held->get(), stale.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(last_error());
  }
  const std::string building = ".new-" + std::to_string(::getpid());
  if (auto cleared = remove_tree_in(registry->get(), building); !cleared && cleared.error().code != ENOENT) {
    return std::unexpected(cleared.error());
  }
  // Built under a temporary name, its numbers held, then renamed into place, so the pair appears
  // whole; removed again on any failure.
  const auto built = [&]() -> Result<void> {
    auto properties = open_folder_beneath(registry->get(), building + "/properties", 0755);
    if (!properties) return std::unexpected(properties.error());
    auto folder = open_folder_beneath(registry->get(), building);
    if (!folder) return std::unexpected(folder.error());
    const std::string device = "pair=" + std::to_string(number) + "\nport-a=" + pair.port_a + "\nport-b=" +
                               pair.port_b + "\nlink-a=" + link_a + "\nlink-b=" + link_b + "\nowner-uid=" +
                               std::to_string(owner_uid) + "\nowner-gid=" + std::to_string(owner_gid) + "\n";
    if (auto written = replace_file_in(folder->get(), "device", device, 0644); !written) return written;
    for (const PairSide side : {PairSide::a, PairSide::b}) {
      auto hold = open_file_beneath(held->get(), hold_name(pair.port(side), name), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (!hold) return std::unexpected(hold.error());
    }
    if (name != own) {
      if (auto named = replace_file_in(index->get(), entry, name, 0644); !named) return named;
    } else if (::unlinkat(index->get(), entry.c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected(last_error());  // a run that died left it
    }
    if (::renameat2(registry->get(), building.c_str(), registry->get(), name.c_str(), RENAME_NOREPLACE) != 0) {
      return std::unexpected(last_error());
    }
    return {};
  }();
  if (!built) {
    (void)remove_tree_in(registry->get(), building);
    for (const PairSide side : {PairSide::a, PairSide::b}) {
      ::unlinkat(held->get(), hold_name(pair.port(side), name).c_str(), 0);
    }
    if (name != own) ::unlinkat(index->get(), entry.c_str(), 0);
    return std::unexpected(built.error());
  }
  return pair;
}

Result<void> VirtualPairRegistry::remove_pair(const RegisteredPair& pair) const {
  auto registry = open_existing_registry(root_);
  if (!registry) return std::unexpected(registry.error());
  // Renamed away first, so readers see the pair vanish at once; its numbers are free from then on.
  const std::string name = folder_name_of(pair.bus_id);
  const std::string leaving = ".gone-" + std::to_string(::getpid());
  if (::renameat(registry->get(), name.c_str(), registry->get(), leaving.c_str()) != 0) {
    return std::unexpected(last_error());
  }
  if (auto removed = remove_tree_in(registry->get(), leaving); !removed) return removed;
  auto held = open_held_numbers(root_, std::nullopt);
  if (!held) return held.error().code == ENOENT ? Result<void>() : std::unexpected(held.error());
  auto holds = entry_names(held->get());
  if (!holds) return std::unexpected(holds.error());
  for (const auto& hold : holds_of(*holds, name)) {
    if (::unlinkat(held->get(), hold.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(last_error());
  }
  auto index = open_pair_folders(root_);
  if (!index) return std::unexpected(index.error());
  if (!*index) return {};
  const std::string entry = std::to_string(pair.number);
  auto named = read_registry_file((**index).get(), entry);
  if (!named) return std::unexpected(named.error());
  if (*named && **named == name && ::unlinkat((**index).get(), entry.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(last_error());
  }
  return {};
}

Result<std::optional<std::string>> VirtualPairRegistry::read_property(const std::string& bus_id,
                                                                      const std::string& key) const {
  auto registry = open_existing_registry(root_);
  if (!registry) return std::unexpected(registry.error());
  auto properties = open_folder_beneath(registry->get(), folder_name_of(bus_id) + "/properties");
  if (!properties) return std::unexpected(properties.error());
  return read_registry_file(properties->get(), key);
}

Result<void> VirtualPairRegistry::write_property(const RegisteredPair& pair, const std::string& key,
                                                 std::string_view value) const {
  auto registry = open_existing_registry(root_);
  if (!registry) return std::unexpected(registry.error());
  auto properties = open_folder_beneath(registry->get(), folder_name_of(pair.bus_id) + "/properties");
  if (!properties) return std::unexpected(properties.error());
  // The owner reads the value; nobody else but root may.
  return replace_file_in(properties->get(), key, value, 0400, pair.owner_uid);
}

}  // namespace wren::os
