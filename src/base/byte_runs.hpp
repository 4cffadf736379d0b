#pragma once

// The bulk of a payload array's text is a run ",d,dd,ddd" of plain byte values, compact or with
// whitespace after each comma (", d" as many writers put it, ",\n    d" pretty-printed). These
// scanners pass over such a run many text bytes at a time, for the JSON readers. Pure functions,
// any thread.
//
// Both start at `p`, a ',' that follows an element the caller has read, and take each ',' with
// the whitespace and the value after it while that value is plain: no leading zero, followed by
// ',' or ']'. Both
// answer where the run stops, at the ',' or ']' after the last value taken, so that the caller
// goes on from there exactly as it would have after reading that value itself; anything that is
// not plain is left to the caller's general reading. `end` is the end of the whole text.

#include <cstdint>
#include <vector>

namespace wren {

// Takes values of 0 to 255 in one to three digits, appending each to `out`.
[[nodiscard]] const char* scan_byte_run(const char* p, const char* end, std::vector<std::uint8_t>& out);

// Passes over plain integers, for a syntax check: within the run's 64-byte windows of any size
// (fewer than 64 digits, too few to be out of range), in its last bytes of 0 to 255.
[[nodiscard]] const char* skip_integer_run(const char* p, const char* end);

}  // namespace wren
