#pragma once

// The reference reading of a payload array that the tests and the fuzz targets compare the
// document reader's whole-array reading with: the reader's general path for every element, never
// its runs of plain bytes. Header only, any thread.

#include <cstdint>
#include <vector>

#include "base/json_document.hpp"
#include "base/result.hpp"

namespace wren::testing {

// Reads an array of bytes from `reader` one element at a time.
inline Result<std::vector<std::uint8_t>> read_each_element(json::DocumentReader& reader) {
  WREN_TRY(reader.begin_sequence());
  std::vector<std::uint8_t> bytes;
  json::DocumentReader::Members state;
  for (;;) {
    WREN_TRY(auto more, reader.next_element(state));
    if (!more) break;
    WREN_TRY(auto b, reader.read_u8());
    bytes.push_back(b);
  }
  WREN_TRY(reader.end_array());
  return bytes;
}

}  // namespace wren::testing
