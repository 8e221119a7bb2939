// Reader and writer of ini ("private profile") files with the rules the settings rely on.
// Public to every subsystem; Config is its main user. Safe to call from any thread: one
// process-wide lock serialises every read and write.
//
// Rules: a line "[name]" opens a section; "key=value" lines below it belong to it. Section
// and key names match without regard to ASCII case; the first section and the first key of
// a name win. A value is trimmed of blanks, loses one enclosing pair of ' or " and is cut
// at 2047 bytes. ';' and '#' have no meaning. A write replaces the key's line in place,
// adds a missing key at the end of its section, adds a missing section at the end of the
// file and creates a missing file (mode 0600); the value is written as given. Writes go to
// a temporary file in the same folder that is renamed over the file, keeping its mode.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace plat {

class Profile {
 public:
  static constexpr size_t kMaxValue = 2047;

  // The value of key in section of the file at path; false when the file, the section or
  // the key is missing (value untouched then).
  static bool Read(const std::string& path, std::string_view section, std::string_view key,
                   std::string* value);

  // Why section/key/value cannot be written (a line break or NUL anywhere, an empty key,
  // '=' or a leading '[' or ';' in the key, ']' in the section); nullptr when they can.
  static const char* CheckWrite(std::string_view section, std::string_view key,
                                std::string_view value);

  // Whether value, written as given, reads back whole: not longer than kMaxValue once it is
  // trimmed and loses its enclosing quotes.
  static bool ReadsWhole(std::string_view value);

  // Writes key=value into section. False when CheckWrite refuses or the file cannot be
  // written (errno then tells why); the file is then unchanged. With a comment mark (e.g. "//"), a replaced line
  // keeps its comment: the text from the mark's first occurrence in the old value on, at its
  // old column when the new value leaves room, else after one blank.
  static bool Write(const std::string& path, std::string_view section, std::string_view key,
                    std::string_view value, std::string_view commentMark = {});

  // What a reader of a file finds beyond single values, for a loader that says what it
  // could not take as written.
  struct Layout {
    // The sections (each name once, as first written), in file order.
    std::vector<std::string> sections;
    // Names of sections that appear more than once (only their first occurrence counts).
    std::vector<std::string> repeated;
    // A key line of a section's first occurrence.
    struct Key {
      std::string section;
      std::string key;
      std::string value;    // as read (the first occurrence's)
      size_t length = 0;    // of the value before the cut at kMaxValue
      bool repeated = false;  // named again in the section: only the first counts
    };
    // Every key of every section, first occurrences, in file order.
    std::vector<Key> keys;
  };
  // What a reader of the file at path finds now: false when it cannot be read (missing, not a
  // regular file, no permission); else *layout describes it.
  static bool Inspect(const std::string& path, Layout* layout);

  // The same rules on a file's text in memory.
  static bool Find(std::string_view text, std::string_view section, std::string_view key,
                   std::string* value);
  static std::string Update(std::string_view text, std::string_view section, std::string_view key,
                            std::string_view value, std::string_view commentMark = {});

  // Drops the parsed copies kept between reads (they are checked against the file's
  // identity and times on every read anyway).
  static void ForgetCache();

#ifdef QEN_TEST_BUILD
  // Test seam: reads of path are answered from text (parsed once) instead of the file, until
  // the next pin of path, a Write to it or ForgetCache. Lets a test load settings many times
  // a second without a file.
  static void PinTextForTests(const std::string& path, std::string_view text);
#endif
};

}  // namespace plat
