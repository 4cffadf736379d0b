// Capture pipe frame lines: every refusal carries its position, and a frame that reads is written
// to a compact line without a line feed that reads back to the same frame and writes the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/capture_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto frame = wren::deserialize_frame(line);
  if (!frame) {
    if (frame.error().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  std::string written;
  wren::serialize_frame(written, *frame);
  if (written.find('\n') != std::string::npos) std::abort();
  auto again = wren::deserialize_frame(written);
  if (!again || !(*again == *frame)) std::abort();
  std::string rewritten;
  wren::serialize_frame(rewritten, *again);
  if (rewritten != written) std::abort();
  return 0;
}
