#pragma once

// The bytes of one traffic chunk. They are copied once, when the payload is made, and never change
// after: copies of a `Payload` share them, so a ring entry, its recording event and the poll that
// takes it hold one set of bytes between them. Any thread; the shared bytes are freed with the last
// copy.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

namespace wren {

class Payload {
 public:
  Payload() = default;
  // Copies `bytes`.
  Payload(std::span<const std::uint8_t> bytes);
  Payload(const std::vector<std::uint8_t>& bytes) : Payload(std::span<const std::uint8_t>(bytes)) {}
  Payload(std::initializer_list<std::uint8_t> bytes) : Payload(std::span<const std::uint8_t>(bytes.begin(), bytes.size())) {}

  [[nodiscard]] std::span<const std::uint8_t> view() const { return {bytes_.get(), size_}; }
  operator std::span<const std::uint8_t>() const { return view(); }
  [[nodiscard]] const std::uint8_t* data() const { return bytes_.get(); }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] const std::uint8_t* begin() const { return bytes_.get(); }
  [[nodiscard]] const std::uint8_t* end() const { return bytes_.get() + size_; }
  [[nodiscard]] std::uint8_t operator[](std::size_t index) const { return bytes_[index]; }

  // Equal bytes, wherever they are kept.
  friend bool operator==(const Payload& a, const Payload& b);

 private:
  std::shared_ptr<const std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

}  // namespace wren
