/*
 * Checks PoisonMutex::with_locked: it hands back the function's result as an optional, or true for
 * a void function, until a function throws under the lock. After that the exception has propagated
 * and the mutex reports poisoned(). Later calls then return nullopt or false without running the
 * function.
 */
#include "base/poison_mutex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace wren {
namespace {

TEST(PoisonMutex, HandsBackWhatTheFunctionReturnsUntilAFailurePoisonsIt) {
  PoisonMutex<std::string> text("COM3");
  EXPECT_EQ(text.with_locked([](std::string& value) { return value.size(); }), std::optional<std::size_t>(4));
  EXPECT_TRUE(text.with_locked([](std::string& value) { value += "1"; }));
  EXPECT_EQ(text.with_locked([](const std::string& value) { return value; }), std::optional<std::string>("COM31"));
  EXPECT_FALSE(text.poisoned());

  EXPECT_THROW((void)text.with_locked([](std::string& value) -> int {
    value.clear();
    throw std::runtime_error("failed under the lock");
  }),
               std::runtime_error);
  EXPECT_TRUE(text.poisoned());

  bool ran = false;
  EXPECT_EQ(text.with_locked([&](std::string& value) {
    ran = true;
    return value;
  }),
            std::nullopt);
  EXPECT_FALSE(text.with_locked([&](std::string&) { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace wren
