#pragma once

// The result of an operation that can fail with one of the system's texts (the platform layer's
// own failures are `os::Result<T>`, which carries the code and kind as well), and `WREN_TRY`,
// which hands a failure on to the caller so a function reads as its steps:
//
//   WREN_TRY(in.colon());                      // a failure returns it; a value is dropped
//   WREN_TRY(auto device, read_device(value)); // a failure returns it; else `device` holds the value
//   WREN_TRY(settings.baud, read_u32(value));  // the same, assigning to an existing variable
//
// The expression must not hold a comma outside parentheses (write `(f<A, B>())`), and the
// declaring form stands once per line (its hidden name is made from the line number).
// The function using it must return a `std::expected` whose error type takes the failure.

#include <expected>
#include <string>
#include <utility>

namespace wren {

template <class T>
using Result = std::expected<T, std::string>;

}  // namespace wren

#define WREN_TRY_CONCAT_INNER(a, b) a##b
#define WREN_TRY_CONCAT(a, b) WREN_TRY_CONCAT_INNER(a, b)
#define WREN_TRY_NAME WREN_TRY_CONCAT(wren_try_, __LINE__)

#define WREN_TRY_DISCARD(expression)                              \
  do {                                                            \
    if (auto wren_try_result = (expression); !wren_try_result) {  \
      return std::unexpected(std::move(wren_try_result).error()); \
    }                                                             \
  } while (false)

#define WREN_TRY_DECLARE(declaration, expression)                               \
  auto WREN_TRY_NAME = (expression);                                            \
  if (!WREN_TRY_NAME) return std::unexpected(std::move(WREN_TRY_NAME).error()); \
  declaration = std::move(*WREN_TRY_NAME)

#define WREN_TRY_PICK(first, second, chosen, ...) chosen
// One argument: propagate a failure. Two (a declaration or a variable, then the expression):
// propagate a failure, else initialise the first with the value.
#define WREN_TRY(...) WREN_TRY_PICK(__VA_ARGS__, WREN_TRY_DECLARE, WREN_TRY_DISCARD, unused)(__VA_ARGS__)
