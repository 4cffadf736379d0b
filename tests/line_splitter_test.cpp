/*
 * Checks that LineSplitter turns a byte stream, fed in chunks cut anywhere, into lines. Complete
 * lines are taken with next_line, and the unfinished tail is taken with take_rest. An option
 * strips one carriage return before each line feed, and a byte limit makes feed return false. The
 * table cases all run through split, then check that the rest is handed over once and that nothing
 * is left afterwards.
 */
#include "base/line_splitter.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wren {
namespace {

// Reinterprets the characters as bytes in place, so the span is valid only while text is; every
// chunk below outlives its feed call.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One table row: the chunks are fed in order, lines is what next_line must yield over all feeds,
// and rest is what take_rest must hand back at the end.
struct SplitCase {
  std::string name;
  LineSplitterOptions options;
  std::vector<std::string> chunks;
  std::vector<std::string> lines;
  std::string rest;
};

// Feeds the chunks one by one, taking out every complete line after each, as a pipe reader does.
std::vector<std::string> split(LineSplitter& splitter, const std::vector<std::string>& chunks) {
  std::vector<std::string> lines;
  for (const auto& chunk : chunks) {
    // No case in this table sets a limit, so every feed is expected to succeed; the chunk is
    // streamed so that a failure names it.
    EXPECT_TRUE(splitter.feed(bytes_of(chunk))) << chunk;
    while (const auto line = splitter.next_line()) lines.emplace_back(*line);
  }
  return lines;
}

TEST(LineSplitter, SplitsLinesWhereverTheStreamIsCut) {
  const LineSplitterOptions keep_cr{};
  // Only the one carriage return right before a line feed is stripped, so b, CR, CR, feed gives b
  // and one CR. A carriage return inside a line stays. One at the end of a chunk is held until the
  // next chunk shows whether a feed follows.
  const LineSplitterOptions strip_cr{.strip_carriage_return = true};
  const std::vector<SplitCase> cases{
      {"one chunk", keep_cr, {"a\nbc\n"}, {"a", "bc"}, ""},
      {"line across chunks", keep_cr, {"ab", "c", "d\ne"}, {"abcd"}, "e"},
      {"feed alone in a chunk", keep_cr, {"ab", "\n", "\n"}, {"ab", ""}, ""},
      {"empty chunks", keep_cr, {"", "x", "", "\n", ""}, {"x"}, ""},
      {"empty lines", keep_cr, {"\n\n\n"}, {"", "", ""}, ""},
      {"last line without feed", keep_cr, {"a\nlast"}, {"a"}, "last"},
      {"carriage return kept", keep_cr, {"a\r\nb\r\r\n"}, {"a\r", "b\r\r"}, ""},
      {"one carriage return stripped", strip_cr, {"a\r\nb\r\r\nc\n"}, {"a", "b\r", "c"}, ""},
      {"carriage return before a cut", strip_cr, {"a\r", "\nb"}, {"a"}, "b"},
      {"carriage return inside a line", strip_cr, {"a\rb\n"}, {"a\rb"}, ""},
      {"rest keeps its carriage return", strip_cr, {"a\nb\r"}, {"a"}, "b\r"},
      {"zero bytes pass", keep_cr, {std::string("a\0b\n", 4)}, {std::string("a\0b", 3)}, ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    LineSplitter splitter(test.options);
    EXPECT_EQ(split(splitter, test.chunks), test.lines);
    EXPECT_EQ(splitter.take_rest(), test.rest);
    // take_rest empties the splitter: a second call gives the empty string, and no line is left to
    // take.
    EXPECT_EQ(splitter.take_rest(), "");
    EXPECT_FALSE(splitter.next_line());
  }
}

TEST(LineSplitter, LinesFedBeforeTheyAreTakenAreAllKept) {
  LineSplitter splitter;
  EXPECT_TRUE(splitter.feed(bytes_of("a\nb")));
  EXPECT_TRUE(splitter.feed(bytes_of("c\nd")));
  EXPECT_EQ(splitter.next_line(), "a");
  // The b from the first feed and the c from the second join into one line, though nothing was
  // taken between the feeds.
  EXPECT_EQ(splitter.next_line(), "bc");
  EXPECT_FALSE(splitter.next_line());
  EXPECT_TRUE(splitter.feed(bytes_of("e\n")));
  EXPECT_EQ(splitter.next_line(), "de");
  EXPECT_FALSE(splitter.next_line());
}

TEST(LineSplitter, TheLimitCountsTheBytesStillWaiting) {
  struct LimitCase {
    std::string name;
    std::vector<std::string> chunks;
    // Whether each feed stays within the limit of 4.
    std::vector<bool> within;
  };
  // With a limit of 4, a feed is accepted while the bytes still waiting come to at most 4. Feeding
  // ab then cd makes 4 and passes, while cde makes 5 and fails.
  const std::vector<LimitCase> cases{
      {"unfinished line at the limit", {"ab", "cd"}, {true, true}},
      {"unfinished line past the limit", {"ab", "cde"}, {true, false}},
      {"one chunk past the limit", {"abcde"}, {false}},
      {"lines taken out free their bytes", {"abc\n", "defg"}, {true, true}},
      {"a feed counts as a byte", {"abc\n", "d\nefg"}, {true, false}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    LineSplitter splitter({.limit = 4});
    std::vector<bool> within;
    for (const auto& chunk : test.chunks) {
      within.push_back(splitter.feed(bytes_of(chunk)));
      // Lines are taken after every feed, so only the unfinished tail counts toward the next feed.
      // In the last case, d with its feed plus efg is 5 bytes in one feed, over the limit even
      // though a line ends inside it.
      while (splitter.next_line()) {
      }
    }
    EXPECT_EQ(within, test.within);
  }
}

}  // namespace
}  // namespace wren
