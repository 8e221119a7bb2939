#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/Profile.h"
#include "support/TestEnv.h"

namespace {

using plat::Profile;

using qentest::ReadFile;
using qentest::WriteFile;

class ProfileFileTest : public ::testing::Test {
 protected:
  qentest::TempDir tmp_;
  std::string dir_ = tmp_.path();
  std::string path_ = tmp_.File("qen.ini");
};

struct ReadCase {
  const char* text;
  const char* section;
  const char* key;
  bool found;
  const char* value;
};

TEST(ProfileReadTest, ValueRules) {
  const ReadCase cases[] = {
      {"[s]\nk=v\n", "s", "k", true, "v"},
      {"[S]\nK=v\n", "s", "k", true, "v"},  // case-insensitive names
      {"[s]\nk=v\n", "S", "K", true, "v"},
      {"  [ s ]  \n  k  =  v w  \n", "s", "k", true, "v w"},  // blanks around names and value
      {"[s]\r\nk=v\r\n", "s", "k", true, "v"},                // CRLF
      {"[s]\nk=\"quoted \"\n", "s", "k", true, "quoted "},    // one pair of quotes stripped
      {"[s]\nk='x'\n", "s", "k", true, "x"},
      {"[s]\nk=\"x'\n", "s", "k", true, "\"x'"},        // unmatched pair stays
      {"[s]\nk=\"\"x\"\"\n", "s", "k", true, "\"x\""},  // only one pair
      {"[s]\nk=\"\n", "s", "k", true, "\""},
      {"[s]\nk=a;b#c\n", "s", "k", true, "a;b#c"},  // ; and # are ordinary
      {"[s]\n;k=v\n", "s", "k", false, ""},
      {"[s]\n;k=v\n", "s", ";k", true, "v"},
      {"[s]\nk=a=b\n", "s", "k", true, "a=b"},             // first '=' splits
      {"[s]\nk=1\nk=2\n", "s", "k", true, "1"},            // first key wins
      {"[s]\nk=1\n[S]\nk=2\nj=3\n", "s", "k", true, "1"},  // first section wins
      {"[s]\nk=1\n[S]\nj=3\n", "s", "j", false, ""},       // ... and only it counts
      {"[t]\nk=1\n", "s", "k", false, ""},
      {"k=1\n[s]\n", "s", "k", false, ""},  // keys before any section
      {"[s]\nk\n", "s", "k", false, ""},    // no '='
      {"[s]\nk=\n", "s", "k", true, ""},    // present and empty
      {"[s]\n=v\n", "s", "", false, ""},
      {"\xEF\xBB\xBF[s]\nk=v\n", "s", "k", true, "v"},  // byte-order mark
      {"[s\nk=v\n", "s", "k", true, "v"},               // missing ']'
      {"[s]x\nk=v\n", "s", "k", true, "v"},
      {"[s]\nk=v", "s", "k", true, "v"},  // no final line end
  };
  for (const ReadCase& c : cases) {
    std::string value = "untouched";
    EXPECT_EQ(Profile::Find(c.text, c.section, c.key, &value), c.found) << c.text;
    if (c.found) {
      EXPECT_EQ(value, c.value) << c.text;
    } else {
      EXPECT_EQ(value, "untouched") << c.text;
    }
  }
}

TEST(ProfileReadTest, CutAt2047Bytes) {
  std::string text =
      "[s]\nk=" + std::string(3000, 'x') + "\nq=\"" + std::string(2047, 'y') + "z\"\n";
  std::string value;
  ASSERT_TRUE(Profile::Find(text, "s", "k", &value));
  EXPECT_EQ(value, std::string(2047, 'x'));
  ASSERT_TRUE(Profile::Find(text, "s", "q", &value));
  EXPECT_EQ(value, std::string(2047, 'y'));  // quotes stripped before the cut
}

struct UpdateCase {
  const char* before;
  const char* section;
  const char* key;
  const char* value;
  const char* after;
};

TEST(ProfileUpdateTest, PlacesTheLine) {
  const UpdateCase cases[] = {
      // replaced in place, other lines untouched
      {"[s]\na=1\nk=2\nb=3\n", "s", "k", "9", "[s]\na=1\nk=9\nb=3\n"},
      {"[s]\na=1\n  K = 2 \nb=3\n", "s", "k", "9", "[s]\na=1\nk=9\nb=3\n"},
      // only the first of two equal keys
      {"[s]\nk=1\nk=2\n", "s", "k", "9", "[s]\nk=9\nk=2\n"},
      // appended at the end of its section, before the blank separator
      {"[s]\na=1\n\n[t]\nb=2\n", "s", "k", "9", "[s]\na=1\nk=9\n\n[t]\nb=2\n"},
      {"[s]\n[t]\n", "s", "k", "9", "[s]\nk=9\n[t]\n"},
      {"[s]\na=1", "s", "k", "9", "[s]\na=1\nk=9\n"},
      // written into the first of two equal sections
      {"[s]\na=1\n[S]\nk=2\n", "s", "k", "9", "[s]\na=1\nk=9\n[S]\nk=2\n"},
      // missing section appended at the end
      {"[t]\nb=2\n", "s", "k", "9", "[t]\nb=2\n[s]\nk=9\n"},
      {"[t]\nb=2", "s", "k", "9", "[t]\nb=2\n[s]\nk=9\n"},
      {"", "s", "k", "9", "[s]\nk=9\n"},
      // raw value: blanks, quotes and comments are written as given
      {"[s]\n", "s", "k", " 'a' // c ", "[s]\nk= 'a' // c \n"},
      // the file's line ends are kept and used for new lines
      {"[s]\r\na=1\r\n", "s", "k", "9", "[s]\r\na=1\r\nk=9\r\n"},
      {"[s]\r\nk=1\r\n", "s", "k", "9", "[s]\r\nk=9\r\n"},
      {"\xEF\xBB\xBF[s]\nk=1\n", "s", "k", "2", "\xEF\xBB\xBF[s]\nk=2\n"},
  };
  for (const UpdateCase& c : cases) {
    EXPECT_EQ(Profile::Update(c.before, c.section, c.key, c.value), c.after) << c.before;
  }
}

TEST(ProfileUpdateTest, KeepsTheCommentOfAReplacedLine) {
  struct Case {
    const char* before;
    const char* value;
    const char* after;
  };
  const Case cases[] = {
      // the comment stays at its column
      {"[s]\nk=1        // note\n", "22", "[s]\nk=22       // note\n"},
      // a value too long for the column: one blank before the comment
      {"[s]\nk=1   // note\n", "123456", "[s]\nk=123456 // note\n"},
      // an empty value keeps it too; the line end is kept
      {"[s]\r\nk=1 // a // b\r\n", "", "[s]\r\nk=  // a // b\r\n"},
      // no comment: nothing added
      {"[s]\nk=1\n", "2", "[s]\nk=2\n"},
      // a new key has no comment to keep
      {"[s]\na=1 // x\n", "2", "[s]\na=1 // x\nk=2\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Profile::Update(c.before, "s", "k", c.value, "//"), c.after) << c.before;
  }
  // Without a mark the line is written as given.
  EXPECT_EQ(Profile::Update("[s]\nk=1 // note\n", "s", "k", "2"), "[s]\nk=2\n");
}

TEST(ProfileUpdateTest, RefusesWhatWouldAddLinesOrKeys) {
  struct Bad {
    std::string section, key, value;
  };
  const Bad bad[] = {
      {"s", "k", "a\r\nevil=1"},
      {"s", "k", "a\nb"},
      {"s", "k", "a\rb"},
      {"s", "k", std::string("a\0b", 3)},
      {"s\n", "k", "v"},
      {"s", "k\n", "v"},
      {"s", "k=x", "v"},
      {"s", "[k", "v"},
      {"s", " [k", "v"},
      {"s", ";k", "v"},
      {"s", " ;k=", "v"},
      {"s]", "k", "v"},
      {"s", "", "v"},
      {"s", "  ", "v"},
  };
  for (const Bad& b : bad) {
    EXPECT_NE(Profile::CheckWrite(b.section, b.key, b.value), nullptr) << b.key << "|" << b.value;
  }
  EXPECT_EQ(Profile::CheckWrite("settings", "k[", "a]b=c [d]"), nullptr);
  EXPECT_EQ(Profile::CheckWrite("settings", "k;x", "v;w"), nullptr);
  EXPECT_EQ(Profile::CheckWrite("[x", "k", ""), nullptr);
}

TEST_F(ProfileFileTest, MissingFileReadsNothingAndWriteCreatesIt) {
  std::string value;
  EXPECT_FALSE(Profile::Read(path_, "s", "k", &value));
  ASSERT_TRUE(Profile::Write(path_, "s", "k", "v"));
  EXPECT_EQ(ReadFile(path_), "[s]\nk=v\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(Profile::Read(path_, "S", "K", &value));
  EXPECT_EQ(value, "v");
}

TEST_F(ProfileFileTest, WriteKeepsModeAndLeavesNoTempFile) {
  WriteFile(path_, "[s]\nk=1\n");
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  ASSERT_TRUE(Profile::Write(path_, "s", "k", "2"));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadFile(path_), "[s]\nk=2\n");
  // Only qen.ini is left in the folder.
  int files = 0;
  DIR* d = ::opendir(dir_.c_str());
  ASSERT_NE(d, nullptr);
  while (struct dirent* e = ::readdir(d)) {
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++files;
  }
  ::closedir(d);
  EXPECT_EQ(files, 1);
}

TEST_F(ProfileFileTest, WriteThroughSymlinkKeepsTheLink) {
  std::string real = dir_ + "/real.ini";
  WriteFile(real, "[s]\nk=1\n");
  ASSERT_EQ(::symlink(real.c_str(), path_.c_str()), 0);
  ASSERT_TRUE(Profile::Write(path_, "s", "k", "2"));
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(real), "[s]\nk=2\n");
}

TEST_F(ProfileFileTest, RefusedWriteLeavesFileUnchanged) {
  WriteFile(path_, "[s]\nk=1\n");
  EXPECT_FALSE(Profile::Write(path_, "s", "k", "2\r\nadminkey=x"));
  EXPECT_FALSE(Profile::Write(path_, "s", "a=b", "2"));
  EXPECT_EQ(ReadFile(path_), "[s]\nk=1\n");
}

TEST_F(ProfileFileTest, ReadSeesOutsideEdits) {
  WriteFile(path_, "[s]\nk=1\n");
  std::string value;
  ASSERT_TRUE(Profile::Read(path_, "s", "k", &value));
  EXPECT_EQ(value, "1");
  // Same size, written in place by an editor: the change time moves.
  WriteFile(path_, "[s]\nk=2\n");
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  ASSERT_TRUE(Profile::Read(path_, "s", "k", &value));
  EXPECT_EQ(value, "2");
  // Replaced by another file.
  std::string other = dir_ + "/other";
  WriteFile(other, "[s]\nk=3\n");
  ASSERT_EQ(::rename(other.c_str(), path_.c_str()), 0);
  ASSERT_TRUE(Profile::Read(path_, "s", "k", &value));
  EXPECT_EQ(value, "3");
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  EXPECT_FALSE(Profile::Read(path_, "s", "k", &value));
}

// The test seam the settings fuzz target loads through: reads answer from the pinned text
// (the file is never read) until a write to the path or ForgetCache ends the pin.
TEST_F(ProfileFileTest, PinnedTextAnswersUntilAWriteOrForget) {
  WriteFile(path_, "[s]\nk=file\n");
  Profile::PinTextForTests(path_, "[S]\r\n K = 'pinned' \r\n[t]\nx=1\n");
  std::string value;
  ASSERT_TRUE(Profile::Read(path_, "s", "k", &value));
  EXPECT_EQ(value, "pinned");
  EXPECT_TRUE(Profile::Read(path_, "t", "x", &value));
  EXPECT_FALSE(Profile::Read(path_, "s", "absent", &value));
  // A pin of another path leaves this one alone; a new pin replaces the old.
  Profile::PinTextForTests(dir_ + "/other.ini", "[s]\nk=other\n");
  Profile::PinTextForTests(path_, "[s]\nk=again\n");
  ASSERT_TRUE(Profile::Read(path_, "s", "k", &value));
  EXPECT_EQ(value, "again");
  EXPECT_FALSE(Profile::Read(path_, "t", "x", &value));
  // A write goes to the file and ends the pin.
  ASSERT_TRUE(Profile::Write(path_, "s", "w", "1"));
  ASSERT_TRUE(Profile::Read(path_, "s", "k", &value));
  EXPECT_EQ(value, "file");
  EXPECT_EQ(ReadFile(path_), "[s]\nk=file\nw=1\n");
  Profile::PinTextForTests(path_, "[s]\nk=pinned\n");
  Profile::ForgetCache();
  ASSERT_TRUE(Profile::Read(path_, "s", "k", &value));
  EXPECT_EQ(value, "file");
  EXPECT_FALSE(Profile::Read(dir_ + "/other.ini", "s", "k", &value));
}

TEST_F(ProfileFileTest, QuickRewritesOfTheSameSizeAreSeen) {
  // File times are coarse: rewrites within one clock tick keep size and times.
  std::string value;
  for (int i = 0; i < 50; ++i) {
    WriteFile(path_, "[s]\nk=" + std::to_string(i % 10) + "\n");
    ASSERT_TRUE(Profile::Read(path_, "s", "k", &value));
    ASSERT_EQ(value, std::to_string(i % 10));
  }
}

TEST_F(ProfileFileTest, ConcurrentWritersLoseNoKey) {
  constexpr int kThreads = 4;
  constexpr int kKeys = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kKeys; ++i) {
        Profile::Write(path_, "s" + std::to_string(t), "k" + std::to_string(i), std::to_string(i));
      }
    });
  }
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::string v;
    while (!stop) Profile::Read(path_, "s0", "k0", &v);
  });
  for (auto& th : threads) th.join();
  stop = true;
  reader.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kKeys; ++i) {
      std::string v;
      ASSERT_TRUE(Profile::Read(path_, "s" + std::to_string(t), "k" + std::to_string(i), &v));
      EXPECT_EQ(v, std::to_string(i));
    }
  }
}

}  // namespace
