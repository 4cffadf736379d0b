/*
 * Records every dialog, URL and error box the code shows and answers each dialog kind from its own
 * first-in-first-out queue of scripted answers. Every member locks the one mutex, so scripting,
 * calls and shown() may come from different threads. shown() hands back a copy of the record.
 */
#include "fakes/fake_desktop.hpp"

#include <gtest/gtest.h>

namespace wren::testing {

void FakeDesktop::script_folder(Answer answer) {
  std::lock_guard guard(mutex_);
  folders_.push_back(std::move(answer));
}

void FakeDesktop::script_open(Answer answer) {
  std::lock_guard guard(mutex_);
  opens_.push_back(std::move(answer));
}

void FakeDesktop::script_save(Answer answer) {
  std::lock_guard guard(mutex_);
  saves_.push_back(std::move(answer));
}

// Callers already hold the mutex. An empty queue fails the test but answers an empty optional
// rather than an error, so the code under test keeps running.
FakeDesktop::Answer FakeDesktop::take(std::deque<Answer>& queue, const char* kind) {
  if (queue.empty()) {
    ADD_FAILURE() << "unexpected " << kind << " dialog";
    return std::optional<std::string>();
  }
  Answer answer = std::move(queue.front());
  queue.pop_front();
  return answer;
}

os::Result<std::optional<std::string>> FakeDesktop::pick_folder(os::WindowRef, std::string_view title) {
  std::lock_guard guard(mutex_);
  // The record is made before the answer is taken, so an unscripted dialog still appears in
  // shown().
  shown_.push_back({"folder", "", "", "", std::string(title)});
  return take(folders_, "folder");
}

os::Result<std::optional<std::string>> FakeDesktop::pick_open_file(os::WindowRef, std::string_view title,
                                                                   const os::FileType& type) {
  std::lock_guard guard(mutex_);
  shown_.push_back({"open", type.name, type.extension, "", std::string(title)});
  return take(opens_, "open");
}

os::Result<std::optional<std::string>> FakeDesktop::pick_save_file(os::WindowRef, std::string_view title,
                                                                   const os::FileType& type,
                                                                   std::string_view proposed_name) {
  std::lock_guard guard(mutex_);
  shown_.push_back({"save", type.name, type.extension, std::string(proposed_name), std::string(title)});
  return take(saves_, "save");
}

bool FakeDesktop::open_url(std::string_view url) {
  std::lock_guard guard(mutex_);
  shown_.push_back({"url", "", "", std::string(url), ""});
  // The URL is recorded whether or not the browser is reported available.
  return browser_available_;
}

void FakeDesktop::show_error_box(std::string_view title, std::string_view text) {
  std::lock_guard guard(mutex_);
  // Title and text are joined with '|' in the text field, leaving the title field empty.
  shown_.push_back({"error", "", "", std::string(title) + "|" + std::string(text), ""});
}

std::vector<FakeDesktop::Shown> FakeDesktop::shown() const {
  std::lock_guard guard(mutex_);
  return shown_;
}

}  // namespace wren::testing
