#pragma once

// Payload bytes as the elements of a JSON array: each byte's decimal digits followed by a comma
// ("0,17,255,"), the form every payload array is written in. Pure functions, any thread.

#include <cstdint>
#include <span>

namespace wren {

// Writes the texts of `bytes` at `out` and answers the end of what it wrote. `out` must have room
// for four characters a byte: the copies store whole groups, past the last text but never past
// that room. Uses the processor's wide instructions where it has them.
[[nodiscard]] char* write_byte_texts(char* out, std::span<const std::uint8_t> bytes);

// The same text without the wide instructions: what `write_byte_texts` does on a processor
// without them, and for the bytes past its last full group.
[[nodiscard]] char* write_byte_texts_portable(char* out, std::span<const std::uint8_t> bytes);

}  // namespace wren
