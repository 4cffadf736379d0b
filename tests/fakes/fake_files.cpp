/*
 * Puts scripted faults in front of the real file system. HookedFiles forwards each call to
 * os::make_system_files() unless a hook answers with an error first. Files from create_new_file
 * are wrapped in HookedFile, which counts writes and syncs under the owner's mutex and consults
 * the write and sync hooks. Files opened for reading are not wrapped. ScriptedRandom answers each
 * fill with one scripted byte value.
 */
#include "fakes/fake_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace wren::testing {

class HookedFiles::HookedFile final : public os::File {
 public:
  // Each file keeps a reference to its owner, so the HookedFiles must outlive every file it
  // created.
  HookedFile(HookedFiles& owner, std::unique_ptr<os::File> real) : owner_(owner), real_(std::move(real)) {}

  os::Result<void> write_all(std::string_view bytes) override {
    {
      // The count is taken under a short lock released before the hook runs, so failed or blocked
      // writes still count and a stalling hook never holds the mutex.
      std::lock_guard guard(owner_.mutex_);
      ++owner_.writes_;
    }
    if (owner_.hooks.write) {
      if (auto answer = owner_.hooks.write(bytes); !answer) return answer;
    }
    return real_->write_all(bytes);
  }

  os::Result<void> sync() override {
    {
      std::lock_guard guard(owner_.mutex_);
      ++owner_.syncs_;
    }
    if (owner_.hooks.sync) {
      if (auto answer = owner_.hooks.sync(); !answer) return answer;
    }
    return real_->sync();
  }

  // Truncating and reading pass straight through, with no hook and no count.
  os::Result<void> truncate(std::uint64_t size) override { return real_->truncate(size); }

  os::Result<std::string> read_up_to(std::size_t max) override { return real_->read_up_to(max); }

 private:
  HookedFiles& owner_;
  std::unique_ptr<os::File> real_;
};

HookedFiles::HookedFiles() : real_(os::make_system_files()) {}

int HookedFiles::syncs() const {
  std::lock_guard guard(mutex_);
  return syncs_;
}

int HookedFiles::writes() const {
  std::lock_guard guard(mutex_);
  return writes_;
}

os::Result<std::string> HookedFiles::canonical_path(std::string_view path) { return real_->canonical_path(path); }

os::Result<void> HookedFiles::create_folder(std::string_view path) { return real_->create_folder(path); }

os::Result<void> HookedFiles::remove_empty_folder(std::string_view path) { return real_->remove_empty_folder(path); }

os::Result<std::unique_ptr<os::File>> HookedFiles::create_new_file(std::string_view path) {
  if (hooks.create) {
    // A failing hook stops before any real file is created; its error is rewrapped because the
    // hook returns Result<void>.
    if (auto answer = hooks.create(path); !answer) return std::unexpected(answer.error());
  }
  auto file = real_->create_new_file(path);
  if (!file) return file;
  // Only successfully created files are wrapped.
  return std::make_unique<HookedFile>(*this, std::move(*file));
}

os::Result<std::unique_ptr<os::File>> HookedFiles::open_for_reading(std::string_view path) {
  return real_->open_for_reading(path);
}

os::Result<void> HookedFiles::rename_over(std::string_view from, std::string_view to) {
  if (hooks.rename) {
    // A failing hook leaves both paths untouched.
    if (auto answer = hooks.rename(from, to); !answer) return answer;
  }
  return real_->rename_over(from, to);
}

os::Result<void> HookedFiles::remove_file(std::string_view path) { return real_->remove_file(path); }

os::Result<void> ScriptedRandom::fill(std::span<std::uint8_t> out) {
  // The failure is checked first, so it consumes no scripted value.
  if (failure) return std::unexpected(*failure);
  if (values_.empty()) {
    ADD_FAILURE() << "unexpected call of Random::fill";
    return std::unexpected(os::error_with_text("no random bytes scripted"));
  }
  // Every byte gets the same value: with values {7, 9}, a 4-byte fill gives 7 7 7 7 and the next
  // gives 9s; an empty span still consumes a value.
  std::fill(out.begin(), out.end(), values_.front());
  values_.pop_front();
  return {};
}

}  // namespace wren::testing
