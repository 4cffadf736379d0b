#pragma once

// The device registry of virtual null-modem pairs: what the stand-in setup tool installed, kept by
// the system in root-owned files so that it survives the programs (and a reboot) as an installed
// driver does. One folder per pair's bus device, named after its instance id with "#" for "\":
//
//   <registry>/ROOT#COM0COM#0000/device       "pair=N", "port-a=COMx", "port-b=COMy", "link-a=PATH",
//                                             "link-b=PATH", "user=UID", "group=GID", one per line
//   <registry>/ROOT#COM0COM#0000/properties/  one file per device property: 4 bytes of type
//                                             (little endian), then the value
//   <registry>/ROOT#COM0COM#0000/relay.lock   held (exclusive flock) by the pair's relay while it runs
//   <registry>/ROOT#COM0COM#0000/relay.pid    the process id of the relay's copier
//   <registry>/ROOT#COM0COM#0000/keeper.pid   the process id of the relay's keeper
//
// The pair's endpoints ("COM0COM\PORT\CNCA" N and "CNCB" N) are present while the relay runs and
// phantom (installed, not present) while the registry holds the pair without a running relay.
//
// Threads: any thread. Changes are made by one provisioning run at a time (the provisioning lock);
// readers never see half a pair, because a pair's folder appears and goes in one rename.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/error.hpp"

namespace wren::os {

enum class PairSide : std::uint8_t { a, b };

struct RegisteredPair {
  std::uint32_t number = 0;
  std::string bus_id;   // "ROOT\COM0COM\0000"
  std::string folder;   // the bus's folder in the registry
  std::string port_a;   // "COM5"
  std::string port_b;
  std::string link_a;   // the stable device path of the A endpoint
  std::string link_b;
  std::uint32_t user = 0;   // who may open the endpoints besides root (root when not recorded)
  std::uint32_t group = 0;

  [[nodiscard]] const std::string& port(PairSide side) const { return side == PairSide::a ? port_a : port_b; }
  [[nodiscard]] const std::string& link(PairSide side) const { return side == PairSide::a ? link_a : link_b; }
};

// "COM0COM\PORT\CNCA" or "CNCB" and the number.
[[nodiscard]] std::string endpoint_instance_id(std::uint32_t number, PairSide side);

// Instance ids compare without regard to ASCII letter case; this is their one spelling.
[[nodiscard]] std::string upper_ascii(std::string text);

class VirtualPairRegistry {
 public:
  explicit VirtualPairRegistry(std::string folder) : folder_(std::move(folder)) {}

  // Every installed pair, in the order of their bus ids. A missing registry holds none; a folder
  // that cannot be read as a pair is passed over.
  [[nodiscard]] Result<std::vector<RegisteredPair>> pairs() const;
  // The installed pair with this bus id or endpoint id (any letter case), when there is one.
  [[nodiscard]] Result<std::optional<RegisteredPair>> find_by_instance_id(const std::string& instance_id) const;
  // True while the pair's relay runs.
  [[nodiscard]] static bool relay_running(const RegisteredPair& pair);

  // Installs pair `number` under the lowest free bus id, its endpoints for `user` and `group`.
  // Fails with `already_exists` when the number is installed.
  [[nodiscard]] Result<RegisteredPair> add_pair(std::uint32_t number, const std::string& port_a, const std::string& port_b,
                                                const std::string& link_a, const std::string& link_b,
                                                std::uint32_t user, std::uint32_t group) const;
  // Removes the pair's folder with everything in it.
  [[nodiscard]] static Result<void> remove_pair(const RegisteredPair& pair);

  [[nodiscard]] static Result<std::optional<std::string>> read_property(const RegisteredPair& pair, const std::string& key);
  [[nodiscard]] static Result<void> write_property(const RegisteredPair& pair, const std::string& key, std::string_view value);

  [[nodiscard]] static std::string relay_lock_path(const RegisteredPair& pair) { return pair.folder + "/relay.lock"; }
  [[nodiscard]] static std::string relay_pid_path(const RegisteredPair& pair) { return pair.folder + "/relay.pid"; }
  [[nodiscard]] static std::string keeper_pid_path(const RegisteredPair& pair) { return pair.folder + "/keeper.pid"; }
  // The file whose presence makes the pair installed.
  [[nodiscard]] static std::string entry_path(const RegisteredPair& pair) { return pair.folder + "/device"; }

  [[nodiscard]] const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
};

}  // namespace wren::os
