#pragma once

// Heap accounting for the memory rows of the benchmarks: every operator new and delete of the
// program (all threads) is counted by the usable size of its block. Linked only into the benchmarks
// that report memory, since it replaces the global allocation functions.

#include <cstddef>

namespace wren::bench {

// Bytes held on the heap now, and the most held since the last `reset_heap_peak`.
[[nodiscard]] std::size_t heap_live_bytes();
[[nodiscard]] std::size_t heap_peak_bytes();
void reset_heap_peak();

// For allocators that do not go through operator new (RapidJSON's): the same accounting.
[[nodiscard]] void* counted_malloc(std::size_t size);
[[nodiscard]] void* counted_realloc(void* block, std::size_t size);
void counted_free(void* block);

}  // namespace wren::bench
