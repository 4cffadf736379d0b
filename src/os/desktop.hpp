#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "os/error.hpp"

namespace wren::os {

// The native window that owns a dialog; null means no owner.
using WindowRef = void*;

// One file type of an open or save dialog: its display name and its extension without the dot.
struct FileType {
  std::string name;
  std::string extension;
};

// The desktop's user interface: native dialogs, the error box and the default browser.
// Dialog calls block the calling thread (a worker, never the window's event-loop thread) until the
// user closes the dialog; `std::nullopt` means cancelled. `title` names the dialog's purpose in its
// title bar. Paths are the file system's bytes.
class Desktop {
 public:
  virtual ~Desktop() = default;

  [[nodiscard]] virtual Result<std::optional<std::string>> pick_folder(WindowRef owner, std::string_view title) = 0;
  [[nodiscard]] virtual Result<std::optional<std::string>> pick_open_file(WindowRef owner, std::string_view title,
                                                                          const FileType& type) = 0;
  // `type.extension` is added to a name typed without one.
  [[nodiscard]] virtual Result<std::optional<std::string>> pick_save_file(WindowRef owner, std::string_view title,
                                                                          const FileType& type,
                                                                          std::string_view proposed_name) = 0;
  // Opens a web address in the default browser. False when no browser could be started.
  [[nodiscard]] virtual bool open_url(std::string_view url) = 0;
  // A modal error box without owner, with an OK button and an error icon; returns when closed.
  virtual void show_error_box(std::string_view title, std::string_view text) = 0;
};

}  // namespace wren::os
