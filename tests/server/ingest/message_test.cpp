// Helpers of the decoded message: an object name written as plain ASCII,
// as exports and zorv_export show it and as the recording's printer quotes
// it.
#include <string>

#include <gtest/gtest.h>

#include "ingest/message.h"

namespace zorv {
namespace {

TEST(AsciiName, EscapesWhatATerminalOrAQuotedStringWouldMisread) {
  const struct {
    std::string name;
    const char *plain;  // NameQuotes::none
    const char *quoted; // NameQuotes::escaped
  } cases[] = {
      {"temperature", "temperature", "temperature"},
      {"", "", ""},
      {" ~", " ~", " ~"}, // the ends of printable ASCII
      {"a\"b", "a\"b", "a\\\"b"},
      {"a\\b", "a\\x5cb", "a\\\\b"},
      {std::string("a\0b", 3), "a\\x00b", "a\\x00b"},
      {"\x1f\x7f", "\\x1f\\x7f", "\\x1f\\x7f"},
      {"\x80\xff", "\\x80\\xff", "\\x80\\xff"},
      {"\xc3\xa9t\xc3\xa9", "\\xc3\\xa9t\\xc3\\xa9", "\\xc3\\xa9t\\xc3\\xa9"}, // UTF-8
      {"\n\t\x1b[2J", "\\x0a\\x09\\x1b[2J", "\\x0a\\x09\\x1b[2J"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ascii_name(c.name), c.plain) << c.plain;
    EXPECT_EQ(ascii_name(c.name, NameQuotes::escaped), c.quoted) << c.quoted;
  }
}

} // namespace
} // namespace zorv
