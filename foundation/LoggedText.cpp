/*
 * Renders received text for a log line: at most cap bytes are copied, control bytes become \xNN
 * escapes, and "..." marks a text that was cut.
 */
#include "foundation/LoggedText.h"

std::string LoggedText(std::string_view text, size_t cap) {
  static const char kHex[] = "0123456789abcdef";
  const size_t shown = text.size() < cap ? text.size() : cap;
  std::string out;
  out.reserve(shown + 8);
  for (size_t i = 0; i < shown; ++i) {
    const unsigned char ch = static_cast<unsigned char>(text[i]);
    // A newline byte (0x0a) becomes "\x0a": the high nibble's digit comes first, then the low
    // nibble's.
    if (ch < 0x20 || ch == 0x7f) {
      out += "\\x";
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    } else {
      out += static_cast<char>(ch);
    }
  }
  if (text.size() > cap) out += "...";
  return out;
}

StringEx LoggedStr(std::string_view text, size_t cap) {
  return StringEx(std::string_view(LoggedText(text, cap)));
}
