#pragma once

// A command-line tail as one text, split into arguments the way Windows programs split theirs:
// blanks and tabs separate arguments outside double quotes; 2n backslashes before a quote give n
// backslashes and the quote opens or closes a quoted part, 2n+1 give n backslashes and a literal
// quote; backslashes elsewhere are literal; "" inside a quoted part is a literal quote.

#include <string>
#include <string_view>
#include <vector>

namespace wren::os {

[[nodiscard]] std::vector<std::string> split_command_line(std::string_view text);

}  // namespace wren::os
