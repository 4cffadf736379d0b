// Document-path reader of session files: a document that reads is written back to a text that
// reads to the same document, and the command path reads the same text to the same document.
// Read as a payload, any text answers as reading it element by element does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_document.hpp"
#include "base/json_text_value.hpp"
#include "lib/records.hpp"
#include "support/json_tree.hpp"
#include "support/payload_reference.hpp"

namespace {

using wren::json::DocumentReader;

void compare_payload_readings(std::string_view text) {
  DocumentReader whole(text);
  std::vector<std::uint8_t> bytes;
  auto read = whole.read_bytes(bytes);
  DocumentReader single(text);
  auto expected = wren::testing::read_each_element(single);
  if (read.has_value() != expected.has_value()) std::abort();
  if (!read) {
    if (read.error() != expected.error() || !bytes.empty()) std::abort();
  } else if (bytes != *expected || whole.offset() != single.offset()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  compare_payload_readings(text);
  auto file = wren::deserialize_session_file(text);
  if (!file) {
    if (file.error().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  std::string written;
  wren::serialize_session_file(written, *file);
  auto again = wren::deserialize_session_file(written);
  if (!again || !(*again == *file)) std::abort();
  std::string rewritten;
  wren::serialize_session_file(rewritten, *again);
  if (rewritten != written) std::abort();

  auto value = wren::json::parse_value(text);
  if (!value) std::abort();
  auto from_value = wren::session_file_from_json(wren::json::TextValue(text));
  if (!from_value || !(*from_value == *file)) std::abort();
  return 0;
}
