#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace wren::testing {

// A real pseudo-terminal pair standing in for a serial line: the test holds the master (the far
// end of the line); the code under test opens the slave's path as its port. Closing the master
// hangs the line up.
class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] int master() const { return master_; }

  // Writes all of `bytes` to the line (fails the test otherwise).
  void write(std::string_view bytes) const;
  // What arrives within `wait`, stopping early once `want` bytes came.
  [[nodiscard]] std::string read(std::size_t want, std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) const;
  void hang_up();

 private:
  int master_ = -1;
  std::string path_;
};

}  // namespace wren::testing
