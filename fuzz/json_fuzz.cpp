// Command-path reader: any text either parses or gives an error; a parsed value written back
// parses to a value that writes the same text again. The record readers run on every value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_text_value.hpp"
#include "lib/records.hpp"
#include "support/json_tree.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = wren::json::parse_value(text);
  if (!value) {
    if (value.error().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  std::string first;
  wren::json::write_value(first, *value);
  auto again = wren::json::parse_value(first);
  if (!again) std::abort();
  std::string second;
  wren::json::write_value(second, *again);
  if (first != second) std::abort();

  const wren::json::TextValue checked(text);
  (void)wren::device_from_json(checked);
  (void)wren::settings_from_json(checked);
  (void)wren::recording_options_from_json(checked);
  (void)wren::deserialize_monitor_backend(checked);
  (void)wren::record_from_json(checked);
  (void)wren::session_file_from_json(checked);
  return 0;
}
