/*
 * Counts every heap block by its usable size in two process-wide atomic counters, the bytes held
 * now and their high-water mark. It does this by replacing the global operator new and delete and
 * by offering malloc-style wrappers for other allocators. Allocation adds and release subtracts
 * the same usable size, so the live count returns to its earlier value once the same blocks are
 * freed, while the peak only grows until it is reset.
 */
#include "support/heap_meter.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace wren::bench {
namespace {

std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};

void add(void* block) {
  if (block == nullptr) return;
  const std::size_t size = malloc_usable_size(block);
  const std::size_t now = live.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t seen = peak.load(std::memory_order_relaxed);
  // compare_exchange_weak reloads `seen` on failure, so the loop ends once the recorded peak is at
  // least `now` or this store lands.
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

void remove(void* block) {
  if (block != nullptr) live.fetch_sub(malloc_usable_size(block), std::memory_order_relaxed);
}

void* allocate(std::size_t size) {
  // A zero-byte request gets one byte, so a null result can only mean failure.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  add(block);
  return block;
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
  const auto align = static_cast<std::size_t>(alignment);
  // aligned_alloc takes a size that is a multiple of the alignment: 100 bytes at alignment 64
  // become 128.
  void* block = std::aligned_alloc(align, (size + align - 1) / align * align);
  if (block == nullptr) throw std::bad_alloc();
  add(block);
  return block;
}

}  // namespace

std::size_t heap_live_bytes() { return live.load(std::memory_order_relaxed); }
std::size_t heap_peak_bytes() { return peak.load(std::memory_order_relaxed); }
// Starts a new high-water mark from what is held now.
void reset_heap_peak() { peak.store(live.load(std::memory_order_relaxed), std::memory_order_relaxed); }

void* counted_malloc(std::size_t size) {
  // A zero size allocates and counts nothing.
  if (size == 0) return nullptr;
  void* block = std::malloc(size);
  add(block);
  return block;
}

void* counted_realloc(void* block, std::size_t size) {
  if (size == 0) {
    counted_free(block);
    return nullptr;
  }
  // The old size comes off before realloc may move or free the block; if realloc fails, the old
  // block is still held and is counted again.
  remove(block);
  void* moved = std::realloc(block, size);
  add(moved != nullptr ? moved : block);
  return moved;
}

void counted_free(void* block) {
  remove(block);
  std::free(block);
}

}  // namespace wren::bench

void* operator new(std::size_t size) { return wren::bench::allocate(size); }
void* operator new[](std::size_t size) { return wren::bench::allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return wren::bench::allocate_aligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return wren::bench::allocate_aligned(size, alignment);
}
// Every delete form releases the same way; the block's usable size is subtracted, not any size
// passed in.
void operator delete(void* block) noexcept { wren::bench::counted_free(block); }
void operator delete[](void* block) noexcept { wren::bench::counted_free(block); }
void operator delete(void* block, std::size_t) noexcept { wren::bench::counted_free(block); }
void operator delete[](void* block, std::size_t) noexcept { wren::bench::counted_free(block); }
void operator delete(void* block, std::align_val_t) noexcept { wren::bench::counted_free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { wren::bench::counted_free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { wren::bench::counted_free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { wren::bench::counted_free(block); }
