#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/desktop.hpp"

namespace wren::testing {

// Scripted desktop: each dialog call takes the next scripted answer of its kind; a dialog call
// with nothing scripted fails the test. Records the titles, file types and proposed names it was shown.
class FakeDesktop final : public os::Desktop {
 public:
  using Answer = os::Result<std::optional<std::string>>;

  void script_folder(Answer answer);
  void script_open(Answer answer);
  void script_save(Answer answer);
  void set_browser_available(bool available) { browser_available_ = available; }

  os::Result<std::optional<std::string>> pick_folder(os::WindowRef owner, std::string_view title) override;
  os::Result<std::optional<std::string>> pick_open_file(os::WindowRef owner, std::string_view title,
                                                        const os::FileType& type) override;
  os::Result<std::optional<std::string>> pick_save_file(os::WindowRef owner, std::string_view title,
                                                        const os::FileType& type,
                                                        std::string_view proposed_name) override;
  bool open_url(std::string_view url) override;
  void show_error_box(std::string_view title, std::string_view text) override;

  struct Shown {
    std::string kind;  // "folder", "open", "save", "url", "error"
    std::string file_type_name;
    std::string file_type_extension;
    std::string text;  // proposed name, url, or "title|text"
    std::string title;  // a dialog's title
  };
  [[nodiscard]] std::vector<Shown> shown() const;

 private:
  Answer take(std::deque<Answer>& queue, const char* kind);

  mutable std::mutex mutex_;
  std::deque<Answer> folders_;
  std::deque<Answer> opens_;
  std::deque<Answer> saves_;
  std::vector<Shown> shown_;
  bool browser_available_ = true;
};

}  // namespace wren::testing
