#include "support/documents.hpp"

#include <string>

namespace wren::bench {

std::vector<std::uint8_t> random_bytes(std::mt19937& rng, std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

SessionFile maximal_document() {
  SessionFile file{1, "monitor", "COM12", std::string(2048, 'I'), std::string(40, 'T'), 7, 9, {}};
  const std::size_t share = session_max_total_bytes / session_max_records;
  const std::size_t remainder = session_max_total_bytes - share * session_max_records;
  for (std::uint64_t sequence = 1; sequence <= session_max_records; ++sequence) {
    const std::size_t size = share + (sequence == 1 ? remainder : 0);
    file.records.push_back(DocumentRecord{sequence, static_cast<double>(sequence) * 1.25, sequence % 2 ? "TX" : "RX",
                                          std::vector<std::uint8_t>(size, 0xFF), 0u, size});
  }
  return file;
}

}  // namespace wren::bench
