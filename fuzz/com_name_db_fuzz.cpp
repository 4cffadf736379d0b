// The COM name database file as another process (or a damaged disk) may have left it: whatever it
// holds, an assignment answers one number per identity, every number at least 1, distinct
// identities never share a number, and asking again answers the same numbers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "os/linux/com_name_db.hpp"
#include "scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& scratch_folder() {
  static const wren::fuzz::ScratchFolder folder("wren-com-db-fuzz");
  return folder.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path folder = scratch_folder();
  std::ofstream(folder / "com-names", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Identities the file may or may not name: the first words of its lines, and new ones.
  std::vector<std::string> identities{"USB\\VID_0403&PID_6001\\A1", "SERIAL\\ttyS0", "COM0COM\\PORT\\CNCA0"};
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (std::size_t start = 0; start < text.size() && identities.size() < 8;) {
    const std::size_t tab = text.find('\t', start);
    if (tab == std::string::npos) break;
    const std::size_t end = std::min(text.find('\n', tab), text.size());
    // The device model never hands over an empty identity.
    if (end > tab + 1) identities.push_back(text.substr(tab + 1, end - tab - 1));
    start = end + 1;
  }

  wren::os::ComNameDb db(folder.string());
  auto numbers = db.assign_numbers(identities);
  if (!numbers || numbers->size() != identities.size()) std::abort();
  std::set<std::pair<std::string, std::uint32_t>> pairs;
  std::set<std::string> distinct(identities.begin(), identities.end());
  for (std::size_t i = 0; i < identities.size(); ++i) {
    if ((*numbers)[i] == 0) std::abort();
    pairs.emplace(identities[i], (*numbers)[i]);
  }
  std::set<std::uint32_t> used;
  for (const auto& [identity, number] : pairs) used.insert(number);
  if (pairs.size() != distinct.size() || used.size() != distinct.size()) std::abort();

  auto again = db.assign_numbers(identities);
  if (!again || *again != *numbers) std::abort();
  return 0;
}
