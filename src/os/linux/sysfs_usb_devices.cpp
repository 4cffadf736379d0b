/*
 * Exposes the live sysfs USB tree as device nodes, instance ids, registry properties and hub
 * requests, each answered in the byte or UTF-16 layout its interface asks for. A device node is an
 * absolute sysfs folder path. Instance ids turn into folders through the ROOT_HUB and SYSFS prefix
 * forms, or through the identities walk_sysfs_ttys gives serial ttys. open_hub takes a hub's
 * folder path as hub_interface_list reports it and keeps that folder open. SysfsHub then reaches
 * each port's child folder by its kernel name. Nothing is cached: every call reads sysfs again, so
 * answers follow the devices present at that moment.
 */
#include "os/linux/sysfs_usb_devices.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "os/linux/sysfs_port_devices.hpp"
#include "os/utf8.hpp"

namespace wren::os {

namespace fs = std::filesystem;

namespace {

// Root hubs and other folders are named by these prefixes followed by the folder's path relative
// to the devices root; folder_of_id matches them in any ASCII case.
constexpr std::u16string_view root_hub_prefix = u"USB\\ROOT_HUB\\";
constexpr std::u16string_view sysfs_prefix = u"SYSFS\\";
// A connection-information reply holds the port number in 0..3, the device descriptor in 4..21,
// the configuration value at 22, the speed code at 23, a hub flag at 24, devnum in 25..26 and the
// value 1 in 31..34: 35 bytes, the rest zero.
constexpr std::size_t connection_information_size = 35;
// A driver-key reply holds the port number, then at 4 the 32-bit size the whole reply needs, then
// the UTF-16 key from byte 8.
constexpr std::size_t driver_key_header_size = 8;
// A descriptor request's header carries the index at 6, the type at 7 and the wanted length at
// 10..11; the data follows at 12.
constexpr std::size_t descriptor_request_header_size = 12;
constexpr std::size_t device_descriptor_size = 18;
constexpr std::uint8_t configuration_descriptor_type = 2;
constexpr unsigned hub_class = 0x09;

// Owns one descriptor and closes it when destroyed. It can be moved only by construction, which
// leaves -1 behind so the source closes nothing.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// An absolute name makes openat ignore `folder`, which is how AT_FDCWD callers pass full paths;
// O_CLOEXEC keeps the descriptor out of exec'd children.
Result<Fd> open_at(int folder, const std::string& name, int flags) {
  const int fd = ::openat(folder, name.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(error_from_errno(errno));
  return Fd(fd);
}

// A whole attribute file of the folder `folder` (AT_FDCWD for a full path in `name`).
Result<std::string> read_file_at(int folder, const std::string& name) {
  auto fd = open_at(folder, name, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  std::string text;
  char chunk[4096];
  // Reads to end of file in 4 KiB chunks and retries a read that a signal interrupted.
  for (;;) {
    const ssize_t n = ::read(fd->get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(error_from_errno(errno));
    if (n == 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

// An attribute without its trailing line feed.
std::optional<std::string> attribute_at(int folder, const std::string& name) {
  auto text = read_file_at(folder, name);
  if (!text) return std::nullopt;
  if (text->ends_with('\n')) text->pop_back();
  return std::move(*text);
}

std::optional<unsigned> number_at(int folder, const std::string& name, int base) {
  const auto text = attribute_at(folder, name);
  if (!text) return std::nullopt;
  return parse_attribute_number(*text, base);
}

// Joins the folder and name and opens the result from the working directory, so a relative folder
// resolves against it.
std::optional<unsigned> number_in(const fs::path& folder, const char* name, int base) {
  return number_at(AT_FDCWD, (folder / name).string(), base);
}

bool is_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// USB device folders are told apart by busnum and devnum both reading as decimal numbers.
bool is_usb_device(const fs::path& folder) {
  return number_in(folder, "busnum", 10).has_value() && number_in(folder, "devnum", 10).has_value();
}

bool is_interface(const fs::path& folder) { return number_in(folder, "bInterfaceNumber", 16).has_value(); }

// Root hubs are the device folders named usbN, such as usb1.
bool is_root_hub(const fs::path& folder) {
  return is_usb_device(folder) && folder.filename().string().starts_with("usb");
}

bool is_hub(const fs::path& folder) { return is_usb_device(folder) && number_in(folder, "bDeviceClass", 16) == hub_class; }

// For folder 1-2.3 with devnum 7, this gives 1-2.3#7.
std::string driver_key_text(const std::string& name, unsigned devnum) { return name + "#" + std::to_string(devnum); }

bool starts_with_ignoring_ascii_case(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && equal_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

// Each text ends in a NUL and one more NUL closes the list: no texts give a single NUL, and one
// text "ab" gives 4 units. On ERANGE the buffer is left untouched.
Result<void> copy_list_to_buffer(const std::vector<std::u16string>& texts, std::span<char16_t> buffer) {
  std::u16string list;
  for (const auto& text : texts) {
    list += text;
    list += u'\0';
  }
  list += u'\0';
  if (list.size() > buffer.size()) return std::unexpected(error_from_errno(ERANGE));
  std::copy(list.begin(), list.end(), buffer.begin());
  return {};
}

// These little-endian helpers do no bounds checks; every caller has already sized the span.
void put_u16(std::span<std::uint8_t> out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<std::uint8_t>(value);
  out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void put_u32(std::span<std::uint8_t> out, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t get_u32(std::span<const std::uint8_t> in, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(in[at + i]) << (8 * i);
  return value;
}

// The key text as UTF-16 little-endian bytes with its NUL.
std::vector<std::uint8_t> wide_bytes(std::string_view text) {
  // Each unit is stored low byte first, so "a" gives 61 00 followed by the terminator's 00 00.
  std::u16string wide = utf16_from_utf8(text);
  wide += u'\0';
  std::vector<std::uint8_t> bytes;
  for (char16_t unit : wide) {
    bytes.push_back(static_cast<std::uint8_t>(unit));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return bytes;
}

// The kernel's speed attribute (in Mbit/s) as the hub driver's speed code.
std::uint8_t speed_code(const std::optional<std::string>& speed) {
  // A missing attribute and 1.5 give 0, 12 gives 1, 480 gives 2, and any other value, such as
  // 5000, gives 3.
  if (!speed) return 0;
  if (*speed == "1.5") return 0;
  if (*speed == "12") return 1;
  if (*speed == "480") return 2;
  return 3;
}

// The configurations in a `descriptors` file, in index order: each starts at a configuration
// descriptor and runs to the next one. The kernel may keep fewer bytes than wTotalLength says, so
// the boundaries are found by stepping from descriptor to descriptor; a length that cannot be
// stepped over leaves the rest to the configuration it is in.
std::vector<std::string_view> split_configurations(std::string_view raw) {
  std::vector<std::string_view> configurations;
  // With nothing past the device descriptor there are no configurations, so every descriptor
  // request for this device stalls.
  if (raw.size() <= device_descriptor_size) return configurations;
  std::size_t start = device_descriptor_size;
  std::size_t at = start;
  while (at + 2 <= raw.size()) {
    const auto length = static_cast<unsigned char>(raw[at]);
    // A length under 2, or one that runs past the data, ends the walk; the final push then gives
    // everything from `start` onward to the current configuration.
    if (length < 2 || at + length > raw.size()) break;
    const std::size_t next = at + length;
    // Only the following descriptor's type is checked, so the first piece always begins at byte
    // 18. Example: 18 device bytes, a 9-byte configuration, a 9-byte interface and another 9-byte
    // configuration split into pieces of 18 and 9 bytes.
    if (next + 2 <= raw.size() && static_cast<unsigned char>(raw[next + 1]) == configuration_descriptor_type) {
      configurations.push_back(raw.substr(start, next - start));
      start = next;
    }
    at = next;
  }
  configurations.push_back(raw.substr(start));
  return configurations;
}

// Answers requests for the ports of one hub, whose folder stays open by descriptor. name_ is the
// hub's folder name, from which each port's child folder name is built.
class SysfsHub final : public UsbHub {
 public:
  SysfsHub(Fd folder, std::string name) : folder_(std::move(folder)), name_(std::move(name)) {}

  // Every request starts with a little-endian port number in bytes 0..3, which the replies leave
  // in place; each reply returns how many bytes it used.
  Result<std::size_t> request(HubRequest request, std::span<std::uint8_t> buffer) override {
    if (buffer.size() < 4) return std::unexpected(error_from_errno(EINVAL));
    auto child = open_port(get_u32(buffer, 0));
    if (!child) return std::unexpected(child.error());
    switch (request) {
      case HubRequest::connection_information_ex:
        return connection_information(*child, buffer);
      case HubRequest::connection_driver_key_name:
        return driver_key_name(*child, buffer);
      case HubRequest::descriptor_from_connection:
        return descriptor(*child, buffer);
    }
    // An enumerator value outside the cases falls out of the switch and gets this.
    return std::unexpected(error_from_errno(EINVAL));
  }

 private:
  struct Port {
    std::optional<Fd> device;  // nothing: no device on the port
    std::string name;
  };

  Result<Port> open_port(std::uint32_t port) {
    // The hub's own attribute fails once the hub itself has gone.
    const auto ports = number_at(folder_.get(), "maxchild", 10);
    if (!ports) return std::unexpected(error_from_errno(ENODEV));
    if (port == 0 || port > *ports) return std::unexpected(error_from_errno(EINVAL));
    // The names follow kernel devpaths: port 2 of root hub usb1 is 1-2, and port 3 of hub 1-2 is
    // 1-2.3.
    std::string name = name_.starts_with("usb") ? name_.substr(3) + "-" + std::to_string(port)
                                                : name_ + "." + std::to_string(port);
    auto device = open_at(folder_.get(), name, O_RDONLY | O_DIRECTORY);
    if (!device) {
      // Only a missing folder counts as an empty port; every other open failure is passed on.
      if (device.error().code != ENOENT) return std::unexpected(device.error());
      return Port{std::nullopt, std::move(name)};
    }
    return Port{std::move(*device), std::move(name)};
  }

  static Result<std::size_t> connection_information(const Port& port, std::span<std::uint8_t> buffer) {
    if (buffer.size() < connection_information_size) return std::unexpected(error_from_errno(ERANGE));
    std::fill(buffer.begin() + 4, buffer.begin() + connection_information_size, std::uint8_t{0});
    // An empty port answers with every field zero and only the port number kept.
    if (!port.device) return connection_information_size;
    const int device = port.device->get();
    const auto raw = read_file_at(device, "descriptors");
    const auto devnum = number_at(device, "devnum", 10);
    if (!raw || !devnum) return std::unexpected(error_from_errno(ENODEV));
    if (raw->size() < device_descriptor_size) return std::unexpected(error_from_errno(EIO));
    std::copy_n(raw->begin(), device_descriptor_size, buffer.begin() + 4);
    // An unconfigured device has an empty attribute.
    buffer[22] = static_cast<std::uint8_t>(number_at(device, "bConfigurationValue", 10).value_or(0));
    buffer[23] = speed_code(attribute_at(device, "speed"));
    buffer[24] = number_at(device, "bDeviceClass", 16) == hub_class ? 1 : 0;
    put_u16(buffer, 25, static_cast<std::uint16_t>(*devnum));
    put_u32(buffer, 31, 1);
    return connection_information_size;
  }

  static Result<std::size_t> driver_key_name(const Port& port, std::span<std::uint8_t> buffer) {
    if (!port.device) return std::unexpected(error_from_errno(ENODEV));
    if (buffer.size() < driver_key_header_size + 2) return std::unexpected(error_from_errno(ERANGE));
    const auto devnum = number_at(port.device->get(), "devnum", 10);
    if (!devnum) return std::unexpected(error_from_errno(ENODEV));
    const auto key = wide_bytes(driver_key_text(port.name, *devnum));
    const std::size_t needed = driver_key_header_size + key.size();
    put_u32(buffer, 4, static_cast<std::uint32_t>(needed));
    // When the key does not fit, the needed size is still written at 4 and an empty key of one NUL
    // unit goes at 8, so the caller can retry with that size; 10 bytes are returned.
    if (needed > buffer.size()) {
      buffer[8] = 0;
      buffer[9] = 0;
      return driver_key_header_size + 2;
    }
    std::copy(key.begin(), key.end(), buffer.begin() + driver_key_header_size);
    return needed;
  }

  static Result<std::size_t> descriptor(const Port& port, std::span<std::uint8_t> buffer) {
    if (!port.device) return std::unexpected(error_from_errno(ENODEV));
    if (buffer.size() < descriptor_request_header_size) return std::unexpected(error_from_errno(ERANGE));
    const std::uint8_t index = buffer[6];
    const std::uint8_t type = buffer[7];
    const std::size_t wanted = buffer[10] | (static_cast<std::size_t>(buffer[11]) << 8);
    // Only configuration descriptors are served; any other type is rejected before the device is
    // read.
    if (type != configuration_descriptor_type) return std::unexpected(error_from_errno(EINVAL));
    const auto raw = read_file_at(port.device->get(), "descriptors");
    if (!raw) return std::unexpected(error_from_errno(ENODEV));
    const auto configurations = split_configurations(*raw);
    // A device asked for a configuration it does not have stalls the request.
    if (index >= configurations.size()) return std::unexpected(error_from_errno(EPIPE));
    const std::string_view configuration = configurations[index];
    // The copy is clamped to the wanted length, the configuration's size and the room after the
    // header. Asking for 9 bytes of a 32-byte configuration copies 9 and returns 21.
    const std::size_t count = std::min({wanted, configuration.size(), buffer.size() - descriptor_request_header_size});
    std::copy_n(configuration.begin(), count, buffer.begin() + descriptor_request_header_size);
    return descriptor_request_header_size + count;
  }

  Fd folder_;
  std::string name_;
};

// Holds only the two roots and the resolved devices root; each method checks its node again, so a
// node whose device has gone fails with ENODEV.
class SysfsUsbDeviceTree final : public UsbDeviceTree {
 public:
  SysfsUsbDeviceTree(std::string sysfs_root, std::string dev_root)
      : sysfs_root_(std::move(sysfs_root)), dev_root_(std::move(dev_root)) {
    std::error_code error;
    // Resolving symlinks lets the lexical checks in below_devices_root line up with the canonical
    // folders that folder_of_id produces; if that fails, the unresolved path is used.
    devices_root_ = fs::canonical(fs::path(sysfs_root_) / "devices", error);
    if (error) devices_root_ = fs::path(sysfs_root_) / "devices";
  }

  Result<DeviceNode> locate_node(std::u16string_view instance_id) override {
    auto folder = folder_of_id(instance_id);
    if (!folder) return std::unexpected(folder.error());
    return DeviceNode{folder->string()};
  }

  Result<DeviceNode> parent(const DeviceNode& node) override {
    auto folder = present_folder(node);
    if (!folder) return std::unexpected(folder.error());
    const fs::path parent = folder->parent_path();
    // The devices root itself and anything outside it count as no parent, which ends an upward
    // walk.
    if (!below_devices_root(parent)) return std::unexpected(error_from_errno(ENODEV));
    return DeviceNode{parent.string()};
  }

  Result<void> device_id(const DeviceNode& node, std::span<char16_t> buffer) override {
    auto folder = present_folder(node);
    if (!folder) return std::unexpected(folder.error());
    const std::u16string id = id_of_folder(*folder);
    if (id.size() > buffer.size()) return std::unexpected(error_from_errno(ERANGE));
    const auto end = std::copy(id.begin(), id.end(), buffer.begin());
    // The id is NUL-terminated only when room remains, so an id that exactly fills the buffer has
    // no terminator.
    if (end != buffer.end()) *end = u'\0';
    return {};
  }

  Result<void> hub_interface_list(std::u16string_view device_id, std::span<char16_t> buffer) override {
    auto folder = folder_of_id(device_id);
    if (!folder) return std::unexpected(folder.error());
    std::vector<std::u16string> paths;
    // Only a hub gets an entry, its own folder path; any other device yields an empty list of one
    // NUL.
    if (is_hub(*folder)) paths.push_back(utf16_from_utf8(folder->string()));
    return copy_list_to_buffer(paths, buffer);
  }

  Result<std::size_t> registry_property(const DeviceNode& node, DeviceRegistryProperty property,
                                        std::span<std::uint8_t> buffer) override {
    auto folder = present_folder(node);
    if (!folder) return std::unexpected(folder.error());
    std::vector<std::uint8_t> value;
    switch (property) {
      case DeviceRegistryProperty::address: {
        // The value is the port number on the parent hub as 4 little-endian bytes; root hubs and
        // non-device folders have none.
        const auto port = port_on_parent(*folder);
        if (!port) return std::unexpected(error_from_errno(ENODATA));
        value.resize(4);
        put_u32(value, 0, *port);
        break;
      }
      case DeviceRegistryProperty::driver: {
        // An interface keeps its own folder name in the key but takes devnum from the device that
        // contains it.
        const fs::path device = is_interface(*folder) ? folder->parent_path() : *folder;
        const auto devnum = number_in(device, "devnum", 10);
        if (!devnum) return std::unexpected(error_from_errno(ENODATA));
        value = wide_bytes(driver_key_text(folder->filename().string(), *devnum));
        break;
      }
    }
    if (value.size() > buffer.size()) return std::unexpected(error_from_errno(ERANGE));
    std::copy(value.begin(), value.end(), buffer.begin());
    return value.size();
  }

  Result<std::unique_ptr<UsbHub>> open_hub(std::u16string_view interface_path) override {
    const std::string path = utf8_from_utf16(interface_path);
    auto folder = open_at(AT_FDCWD, path, O_RDONLY | O_DIRECTORY);
    if (!folder) return std::unexpected(folder.error());
    // The hub's last path component becomes its name, which open_port needs to build its child
    // folder names.
    return std::make_unique<SysfsHub>(std::move(*folder), fs::path(path).filename().string());
  }

 private:
  bool below_devices_root(const fs::path& folder) const {
    // The test is purely lexical. /sys/devices/pci0000:00/usb1 gives pci0000:00/usb1 and lies
    // inside, while the root (".") and paths beginning with ".." do not.
    const auto relative = folder.lexically_relative(devices_root_);
    return !relative.empty() && relative != "." && *relative.begin() != "..";
  }

  Result<fs::path> present_folder(const DeviceNode& node) const {
    const fs::path folder(node.key);
    if (!below_devices_root(folder) || !is_folder(folder)) return std::unexpected(error_from_errno(ENODEV));
    return folder;
  }

  // The port number on the parent hub: the last number of a USB device's devpath.
  static std::optional<std::uint32_t> port_on_parent(const fs::path& folder) {
    if (!is_usb_device(folder) || is_root_hub(folder)) return std::nullopt;
    const std::string name = folder.filename().string();
    // The part after the last '.' or '-' is the port: 1-2.3 gives 3 and 1-2 gives 2.
    const auto separator = name.find_last_of(".-");
    if (separator == std::string::npos) return std::nullopt;
    return parse_unsigned<std::uint32_t>(std::string_view(name).substr(separator + 1));
  }

  std::u16string id_of_folder(const fs::path& folder) const {
    // A folder that a serial tty's identity names answers to that identity, so the two interfaces
    // agree. This walks every tty on each call, and a failed walk falls through to the prefix
    // forms.
    if (auto ttys = walk_sysfs_ttys(sysfs_root_, dev_root_)) {
      for (const auto& tty : *ttys) {
        if (tty.node == folder.string()) return utf16_from_utf8(tty.identity);
      }
    }
    const std::u16string relative = utf16_from_utf8(folder.lexically_relative(devices_root_).string());
    return std::u16string(is_root_hub(folder) ? root_hub_prefix : sysfs_prefix) + relative;
  }

  Result<fs::path> folder_of_id(std::u16string_view id) const {
    for (const auto prefix : {root_hub_prefix, sysfs_prefix}) {
      if (!starts_with_ignoring_ascii_case(id, prefix)) continue;
      std::error_code error;
      const fs::path folder = fs::canonical(devices_root_ / utf8_from_utf16(id.substr(prefix.size())), error);
      // Checking the id back through id_of_folder rejects a folder that a tty identity names, or
      // one given with the wrong prefix, so each folder answers to one id. Any mismatch skips the
      // other prefix and goes to the tty search.
      if (error || !below_devices_root(folder) || !is_folder(folder) || id_of_folder(folder) != id) break;
      return folder;
    }
    auto ttys = walk_sysfs_ttys(sysfs_root_, dev_root_);
    if (!ttys) return std::unexpected(ttys.error());
    for (const auto& tty : *ttys) {
      // The first tty in walk order whose identity matches in ASCII-insensitive case wins.
      if (equal_ignoring_ascii_case(utf16_from_utf8(tty.identity), id)) return fs::path(tty.node);
    }
    return std::unexpected(error_from_errno(ENODEV));
  }

  std::string sysfs_root_;
  std::string dev_root_;
  fs::path devices_root_;
};

}  // namespace

// Resolves the usbN link under bus/usb/devices to the root hub's device folder, the form open_hub
// accepts; a link that is not a root hub gives ENODEV.
Result<std::string> root_hub_interface_path(const std::string& sysfs_root, unsigned bus) {
  std::error_code error;
  const fs::path folder = fs::canonical(fs::path(sysfs_root) / "bus" / "usb" / "devices" / ("usb" + std::to_string(bus)), error);
  if (error) return std::unexpected(error_from_errno(error.value()));
  if (!is_root_hub(folder)) return std::unexpected(error_from_errno(ENODEV));
  return folder.string();
}

std::unique_ptr<UsbDeviceTree> make_sysfs_usb_device_tree(std::string sysfs_root, std::string dev_root) {
  return std::make_unique<SysfsUsbDeviceTree>(std::move(sysfs_root), std::move(dev_root));
}

// Only the sysfs and dev roots are used from the environment; the system root and the COM database
// play no part in the USB tree.
std::unique_ptr<UsbDeviceTree> make_system_usb_device_tree() {
  auto roots = system_port_device_roots();
  return make_sysfs_usb_device_tree(std::move(roots.sysfs), std::move(roots.dev));
}

}  // namespace wren::os
