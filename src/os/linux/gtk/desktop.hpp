#pragma once

#include <string>

#include "os/desktop.hpp"

namespace wren::gtk {

// The desktop on GTK: file choosers and the message box run on the main thread (the calling
// worker waits for them); `WindowRef` is the owning `GtkWindow*` or null. The error box may also
// be shown from the main thread before any window exists; without a display it is written to the
// error output instead. The default browser is reached through GIO.
//
// The folder chooser opens in the folder it answered last, at first in the home folder. The save
// chooser asks before it replaces a file, about the name with its extension.
class GtkDesktop final : public os::Desktop {
 public:
  os::Result<std::optional<std::string>> pick_folder(os::WindowRef owner, std::string_view title) override;
  os::Result<std::optional<std::string>> pick_open_file(os::WindowRef owner, std::string_view title,
                                                        const os::FileType& type) override;
  os::Result<std::optional<std::string>> pick_save_file(os::WindowRef owner, std::string_view title,
                                                        const os::FileType& type,
                                                        std::string_view proposed_name) override;
  bool open_url(std::string_view url) override;
  void show_error_box(std::string_view title, std::string_view text) override;

 private:
  std::string last_folder_;  // main thread only
};

}  // namespace wren::gtk
