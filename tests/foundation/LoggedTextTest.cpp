// LoggedText: received text as a log line shows it, control bytes escaped and cut after a cap.
#include <gtest/gtest.h>

#include <string>

#include "foundation/LoggedText.h"

namespace {

TEST(LoggedTextTest, EscapesControlBytesAndCapsTheText) {
  struct Case {
    std::string text;
    size_t cap;
    std::string shown;
  } cases[] = {
      {"INVITE sip:bob@example.com SIP/2.0", 100, "INVITE sip:bob@example.com SIP/2.0"},
      {"a\r\nb", 100, "a\\x0d\\x0ab"},
      {"\r\n[2026/12/14 03:00:00]\r\nIMPORTANT,ERROR,x", 100,
       "\\x0d\\x0a[2026/12/14 03:00:00]\\x0d\\x0aIMPORTANT,ERROR,x"},
      {std::string("n\0l", 3), 100, "n\\x00l"},
      {"\t\x1b[31m\x7f", 100, "\\x09\\x1b[31m\\x7f"},
      // Bytes above 0x7f (UTF-8 names) stay as they are.
      {"J\xc3\xb6rg", 100, "J\xc3\xb6rg"},
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcdef..."},
      // The cap counts received bytes: an escaped byte near it is shown whole.
      {"abcde\n", 6, "abcde\\x0a"},
      {"abcde\nz", 6, "abcde\\x0a..."},
      {"", 6, ""},
      {"abc", 0, "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(LoggedText(c.text, c.cap), c.shown);
    EXPECT_EQ(std::string(LoggedStr(c.text, c.cap).View()), c.shown);
  }
}

}  // namespace
