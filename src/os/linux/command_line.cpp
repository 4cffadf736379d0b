/*
 * Splits a command-line tail into arguments by the rules in the header, walking the text once with
 * one index and building each argument in its own string; a quoted empty pair such as "" still
 * yields an empty argument.
 */
#include "os/linux/command_line.hpp"

namespace wren::os {

std::vector<std::string> split_command_line(std::string_view text) {
  std::vector<std::string> arguments;
  std::size_t i = 0;
  for (;;) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    // Trailing blanks end the scan without adding an argument, so an empty or all-blank text gives
    // none.
    if (i == text.size()) return arguments;
    std::string argument;
    bool quoted = false;
    while (i < text.size() && (quoted || (text[i] != ' ' && text[i] != '\t'))) {
      std::size_t backslashes = 0;
      while (i < text.size() && text[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < text.size() && text[i] == '"') {
        // With three backslashes before a quote, one backslash is kept, and 3 % 2 == 1 makes the
        // quote literal.
        argument.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          argument += '"';
        } else if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
          argument += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        argument.append(backslashes, '\\');
        if (i < text.size() && (quoted || (text[i] != ' ' && text[i] != '\t'))) argument += text[i++];
      }
    }
    arguments.push_back(std::move(argument));
  }
}

}  // namespace wren::os
