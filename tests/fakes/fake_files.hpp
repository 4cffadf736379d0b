#pragma once

// The real file system with scripted faults in front of it, for the faults a test cannot produce
// for real (a failing fsync or rename, a disk that stalls, a writer that dies mid-write), and a
// scripted random source.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "os/files.hpp"
#include "os/random.hpp"

namespace wren::testing {

// Every call goes to the real file system unless a hook answers it first. A hook that returns an
// error makes the call fail with it, doing nothing; a hook may also block or throw. Hooks run on
// the calling thread (for a recording, the writer thread); set them before the code under test runs.
class HookedFiles final : public os::Files {
 public:
  struct Hooks {
    std::function<os::Result<void>(std::string_view bytes)> write;
    std::function<os::Result<void>()> sync;
    std::function<os::Result<void>(std::string_view from, std::string_view to)> rename;
    std::function<os::Result<void>(std::string_view path)> create;
  };

  HookedFiles();
  Hooks hooks;

  // Calls seen so far (thread-safe counters).
  [[nodiscard]] int syncs() const;
  [[nodiscard]] int writes() const;

  os::Result<std::string> canonical_path(std::string_view path) override;
  os::Result<void> create_folder(std::string_view path) override;
  os::Result<void> remove_empty_folder(std::string_view path) override;
  os::Result<std::unique_ptr<os::File>> create_new_file(std::string_view path) override;
  os::Result<std::unique_ptr<os::File>> open_for_reading(std::string_view path) override;
  os::Result<void> rename_over(std::string_view from, std::string_view to) override;
  os::Result<void> remove_file(std::string_view path) override;

 private:
  class HookedFile;
  std::unique_ptr<os::Files> real_;
  mutable std::mutex mutex_;
  int syncs_ = 0;
  int writes_ = 0;
};

// Answers each `fill` with the next scripted byte value repeated over the whole request. A fill
// with nothing scripted fails the test, unless `failure` is set: then every fill fails with it.
class ScriptedRandom final : public os::Random {
 public:
  explicit ScriptedRandom(std::deque<std::uint8_t> values) : values_(std::move(values)) {}
  std::optional<os::Error> failure;
  os::Result<void> fill(std::span<std::uint8_t> out) override;
  [[nodiscard]] bool exhausted() const { return values_.empty(); }

 private:
  std::deque<std::uint8_t> values_;
};

}  // namespace wren::testing
