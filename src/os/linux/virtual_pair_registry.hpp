#pragma once

// The device registry of virtual null-modem pairs: what the stand-in setup tool installed, kept by
// the system in root-owned files beneath the system root (system_paths.hpp) so that it survives the
// programs (and a reboot) as an installed driver does. One folder per pair's bus device, named after
// its instance id with "#" for "\"; the bus of pair N is "ROOT\COM0COM\" and N in four digits
// (its own folder) unless a pair of an earlier registry had that bus, so an instance id leads to its
// pair's folder without a look at any other pair:
//
//   <registry>/ROOT#COM0COM#0000/device       "pair=N", "port-a=COMx", "port-b=COMy", "link-a=PATH",
//                                             "link-b=PATH", "owner-uid=U", "owner-gid=G", one per line
//   <registry>/ROOT#COM0COM#0000/properties/  one file per device property: 4 bytes of type
//                                             (little endian), then the value; readable by root and
//                                             the pair's owner only
//   <registry>/ROOT#COM0COM#0000/relay.alive  a FIFO (mode 0622) that both processes of the relay
//                                             service hold open for reading while they serve the pair:
//                                             anyone may open it for writing, which succeeds then
//                                             and fails with ENXIO otherwise; nobody but root may
//                                             open it for reading, so nobody else can fake a relay
//
// Beside the registry, the folder of held port numbers has an empty file "COMn@" + the pair's folder
// name for each of the two COM numbers of each pair (made before the pair's folder appears, removed
// after it went; one whose pair folder is missing holds nothing), so a new pair's numbers are found
// from two listings whatever the number of pairs.
//
// A registry written before those existed put each pair under the lowest free bus id, whatever its
// number, and held no numbers beside it. Its folders stay where they are (the relay service lets go
// of a pair whose folder moves); the folder of pair folders beside the registry names them instead:
//
//   <pair folders>/N         the folder name of pair N, for a pair that is not in its own folder
//   <pair folders>/complete  made once every pair has its entry and its held numbers
//
// The setup tool completes an earlier registry once (complete_index); until then a look that finds
// no pair, or that wants the numbers pairs hold, reads every pair as well, so no pair is missed.
//
// The registry is the machine's one arbiter of the COM numbers of virtual pairs: a pair keeps its two
// numbers while it is installed, and every user's inventory keeps its real ports off them. The
// pair's endpoints ("COM0COM\PORT\CNCA" N and "CNCB" N) are present while the relay service serves
// the pair and phantom (installed, not present) while the registry holds the pair unserved. The owner is
// the user who asked for the pair.
//
// Every file is reached beneath the system root without following a link at any component, through
// folders only root can change (posix_files.hpp), so an elevated caller never works where a user
// points it. Everyone may read the registry but the properties.
//
// Threads: any thread. Changes are made by one provisioning run at a time (the provisioning lock);
// readers never see half a pair, because a pair's folder appears and goes in one rename.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "os/error.hpp"
#include "os/linux/posix_files.hpp"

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
  uid_t owner_uid = 0;  // who asked for the pair
  gid_t owner_gid = 0;
  bool served = false;  // whether the relay service served the pair when it was read

  [[nodiscard]] const std::string& port(PairSide side) const { return side == PairSide::a ? port_a : port_b; }
  [[nodiscard]] const std::string& link(PairSide side) const { return side == PairSide::a ? link_a : link_b; }
};

// The liveness FIFO in each served pair's folder.
inline constexpr std::string_view relay_alive_name = "relay.alive";

// "COM0COM\PORT\CNCA" or "CNCB" and the number.
[[nodiscard]] std::string endpoint_instance_id(std::uint32_t number, PairSide side);

// The number of a port name "COM" + digits; nothing for anything else.
[[nodiscard]] std::optional<std::uint32_t> com_number(std::string_view port_name);

class VirtualPairRegistry {
 public:
  explicit VirtualPairRegistry(std::string system_root) : root_(std::move(system_root)) {}

  // Every installed pair, in the order of their bus ids. A missing registry holds none; a folder
  // that cannot be read as a pair is passed over. Each pair costs three opens: its folder, its
  // device file and its liveness FIFO.
  [[nodiscard]] Result<std::vector<RegisteredPair>> pairs() const;
  // The installed pair with this bus id or endpoint id (any letter case), when there is one: that
  // pair's folder alone is read.
  [[nodiscard]] Result<std::optional<RegisteredPair>> find_by_instance_id(const std::string& instance_id) const;
  // The bus id of the pair that a bus id or endpoint id names, installed or not, without reading
  // the pair once the registry is complete; nothing for an id of no pair.
  [[nodiscard]] Result<std::optional<std::string>> bus_id_of(const std::string& instance_id) const;
  // The COM numbers the installed pairs hold, without reading any pair once the registry is complete.
  [[nodiscard]] Result<std::set<std::uint32_t>> held_port_numbers() const;
  // Gives every pair of an earlier registry its entry and its held numbers, then marks the registry
  // complete; a complete one is left as it is. Root only, by one provisioning run at a time.
  [[nodiscard]] Result<void> complete_index() const;
  // True while the relay service serves the pair (holds its FIFO open for reading): any user may
  // ask, in any PID namespace, at the cost of a few opens whatever else runs.
  [[nodiscard]] bool relay_running(const RegisteredPair& pair) const;

  // Installs pair `number`, owned by `owner_uid`, under its own bus id (else the lowest free one), with the two lowest COM numbers
  // that no installed pair holds and that are not in `also_taken`. Fails with `already_exists` when
  // the number is installed. Creates the registry's folders (mode 0755). A failure leaves nothing
  // of the pair behind. Reads no other pair.
  [[nodiscard]] Result<RegisteredPair> add_pair(std::uint32_t number, const std::set<std::uint32_t>& also_taken,
                                                const std::string& link_a, const std::string& link_b, uid_t owner_uid,
                                                gid_t owner_gid) const;
  // Removes the pair's folder with everything in it, then its held numbers.
  [[nodiscard]] Result<void> remove_pair(const RegisteredPair& pair) const;

  // A property's stored bytes in the pair of bus `bus_id`; nothing when it was never written. Fails
  // with ENOENT when no such pair is installed, with access denied for a caller other than root and
  // the pair's owner.
  [[nodiscard]] Result<std::optional<std::string>> read_property(const std::string& bus_id, const std::string& key) const;
  [[nodiscard]] Result<void> write_property(const RegisteredPair& pair, const std::string& key, std::string_view value) const;

  // The registry's folder, and a pair's folder in it, opened beneath the trusted system root.
  [[nodiscard]] Result<Fd> open_registry_folder() const;
  [[nodiscard]] Result<Fd> open_pair_folder(const RegisteredPair& pair) const;
  // The name of a registry folder for a bus id ("ROOT#COM0COM#0000").
  [[nodiscard]] static std::string folder_name(const std::string& bus_id);

 private:
  std::string root_;
};

}  // namespace wren::os
