#include "platform/Profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace plat {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view TrimView(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// One line of the file: its content without the line end, and the line end itself.
struct Line {
  std::string_view text;
  std::string_view end;
};

std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  size_t pos = 0;
  // A UTF-8 byte-order mark written by an editor is not part of the first line.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") pos = 3;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back({text.substr(pos), {}});
      break;
    }
    size_t end = nl;
    if (end > pos && text[end - 1] == '\r') --end;
    lines.push_back({text.substr(pos, end - pos), text.substr(end, nl + 1 - end)});
    pos = nl + 1;
  }
  return lines;
}

// Section name of a section line, or false when the line is none.
bool SectionOf(std::string_view line, std::string_view* name) {
  std::string_view t = TrimView(line);
  if (t.empty() || t[0] != '[') return false;
  t.remove_prefix(1);
  size_t close = t.find(']');
  if (close != std::string_view::npos) t = t.substr(0, close);
  *name = TrimView(t);
  return true;
}

// Key and raw value of a key line, or false when the line holds no '='.
bool KeyOf(std::string_view line, std::string_view* key, std::string_view* value) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  *key = TrimView(line.substr(0, eq));
  *value = line.substr(eq + 1);
  return !key->empty();
}

// new_line followed by the comment of old_line (from the first commentMark after its '='):
// at the comment's old column when new_line is shorter, else after one blank.
std::string WithComment(const std::string& new_line, std::string_view old_line,
                        std::string_view commentMark) {
  if (commentMark.empty()) return new_line;
  const size_t eq = old_line.find('=');
  if (eq == std::string_view::npos) return new_line;
  const size_t mark = old_line.find(commentMark, eq + 1);
  if (mark == std::string_view::npos) return new_line;
  std::string out = new_line;
  if (out.size() < mark) {
    out.append(mark - out.size(), ' ');
  } else {
    out += ' ';
  }
  out.append(old_line.substr(mark));
  return out;
}

// The value as read: trimmed, without one enclosing pair of quotes, cut at kMaxValue.
// *length: its length before the cut.
std::string CleanValue(std::string_view raw, size_t* length = nullptr) {
  std::string_view v = TrimView(raw);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  if (length != nullptr) *length = v.size();
  if (v.size() > Profile::kMaxValue) v = v.substr(0, Profile::kMaxValue);
  return std::string(v);
}

// Names compare and hash without regard to ASCII case, so that a lookup needs no lower-cased
// copy of the name.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (char c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    return static_cast<size_t>(h);
  }
};

struct NameEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return SameName(a, b); }
};

template <class V>
using NameMap = std::unordered_map<std::string, V, NameHash, NameEqual>;

// A parsed file: the first section of each name with the first value of each key.
struct Parsed {
  NameMap<NameMap<std::string>> sections;
  // What Inspect reports (the names of repeated sections among it).
  Profile::Layout layout;
};

std::unique_ptr<Parsed> Parse(std::string_view text) {
  auto parsed = std::make_unique<Parsed>();
  Profile::Layout& layout = parsed->layout;
  NameMap<std::string>* current = nullptr;
  std::string currentName;
  // Where each key of the current section stands in layout.keys.
  NameMap<size_t> keyAt;
  for (const Line& line : SplitLines(text)) {
    std::string_view name;
    std::string_view key;
    std::string_view value;
    if (SectionOf(line.text, &name)) {
      // A repeated section name is ignored: the first occurrence counts.
      auto [it, fresh] = parsed->sections.try_emplace(std::string(name));
      current = fresh ? &it->second : nullptr;
      currentName = name;
      keyAt.clear();
      if (fresh) {
        layout.sections.emplace_back(name);
      } else if (std::none_of(layout.repeated.begin(), layout.repeated.end(),
                              [name](const std::string& r) { return SameName(r, name); })) {
        layout.repeated.emplace_back(name);
      }
    } else if (current != nullptr && KeyOf(line.text, &key, &value)) {
      // The first value of a key counts.
      if (auto at = keyAt.find(key); at != keyAt.end()) {
        layout.keys[at->second].repeated = true;
        continue;
      }
      size_t length = 0;
      std::string clean = CleanValue(value, &length);
      keyAt.emplace(std::string(key), layout.keys.size());
      layout.keys.push_back({currentName, std::string(key), clean, length, false});
      current->emplace(std::string(key), std::move(clean));
    }
  }
  return parsed;
}

struct CacheEntry {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  // Whether the file was last changed clearly before it was read. File times are coarse (a
  // clock tick of a few ms): a change within the tick of the previous one may leave size and
  // times as they were, so a copy read during that tick is not trusted.
  bool settled = false;
  std::unique_ptr<Parsed> parsed;
};

int64_t Ms(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Guards every file access of this unit and the cache.
std::mutex& ProfileMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::map<std::string, CacheEntry>& Cache() {
  static auto* c = new std::map<std::string, CacheEntry>;
  return *c;
}

#ifdef QEN_TEST_BUILD
// Texts pinned by PinTextForTests, by path. Guarded by ProfileMutex.
std::map<std::string, std::unique_ptr<Parsed>>& Pinned() {
  static auto* p = new std::map<std::string, std::unique_ptr<Parsed>>;
  return *p;
}
#endif

bool ReadWholeFile(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Caller holds ProfileMutex.
const Parsed* ParsedFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  auto& cache = Cache();
  auto it = cache.find(path);
  if (it != cache.end() && it->second.settled && it->second.dev == st.st_dev &&
      it->second.ino == st.st_ino && it->second.size == st.st_size &&
      SameTime(it->second.mtime, st.st_mtim) && SameTime(it->second.ctime, st.st_ctim)) {
    return it->second.parsed.get();
  }
  struct timespec read_time {};
  ::clock_gettime(CLOCK_REALTIME, &read_time);
  std::string text;
  if (!ReadWholeFile(path, &text)) return nullptr;
  if (cache.size() >= 16) cache.clear();
  CacheEntry& entry = cache[path];
  entry.dev = st.st_dev;
  entry.ino = st.st_ino;
  // The size and times describe the file as read; a change during the read shows up at
  // the next stat as a difference.
  entry.size = static_cast<off_t>(text.size()) == st.st_size ? st.st_size : -1;
  entry.mtime = st.st_mtim;
  entry.ctime = st.st_ctim;
  int64_t changed_ms = std::max(Ms(st.st_mtim), Ms(st.st_ctim));
  entry.settled = changed_ms + 50 < Ms(read_time);
  entry.parsed = Parse(text);
  return entry.parsed.get();
}

bool Lookup(const Parsed& parsed, std::string_view section, std::string_view key,
            std::string* value) {
  auto s = parsed.sections.find(TrimView(section));
  if (s == parsed.sections.end()) return false;
  auto k = s->second.find(TrimView(key));
  if (k == s->second.end()) return false;
  *value = k->second;
  return true;
}

}  // namespace

bool Profile::Find(std::string_view text, std::string_view section, std::string_view key,
                   std::string* value) {
  return Lookup(*Parse(text), section, key, value);
}

bool Profile::Read(const std::string& path, std::string_view section, std::string_view key,
                   std::string* value) {
  std::lock_guard<std::mutex> lock(ProfileMutex());
#ifdef QEN_TEST_BUILD
  if (auto pin = Pinned().find(path); pin != Pinned().end()) {
    return Lookup(*pin->second, section, key, value);
  }
#endif
  const Parsed* parsed = ParsedFile(path);
  return parsed != nullptr && Lookup(*parsed, section, key, value);
}

bool Profile::Inspect(const std::string& path, Layout* layout) {
  std::lock_guard<std::mutex> lock(ProfileMutex());
  const Parsed* parsed = nullptr;
#ifdef QEN_TEST_BUILD
  if (auto pin = Pinned().find(path); pin != Pinned().end()) parsed = pin->second.get();
#endif
  if (parsed == nullptr) parsed = ParsedFile(path);
  if (parsed == nullptr) return false;
  *layout = parsed->layout;
  return true;
}

const char* Profile::CheckWrite(std::string_view section, std::string_view key,
                                std::string_view value) {
  auto has_break = [](std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
  };
  if (has_break(section) || has_break(key) || has_break(value)) {
    return "line break or NUL in section, key or value";
  }
  std::string_view k = TrimView(key);
  if (k.empty()) return "empty key";
  if (k.find('=') != std::string_view::npos) return "'=' in key";
  if (k.front() == '[') return "key starts with '['";
  // The usual readers and editors of such files take a line that begins with ';' for a comment.
  if (k.front() == ';') return "key starts with ';'";
  if (section.find(']') != std::string_view::npos) return "']' in section";
  return nullptr;
}

bool Profile::ReadsWhole(std::string_view value) {
  size_t length = 0;
  (void)CleanValue(value, &length);
  return length <= kMaxValue;
}

std::string Profile::Update(std::string_view text, std::string_view section, std::string_view key,
                            std::string_view value, std::string_view commentMark) {
  std::vector<Line> lines = SplitLines(text);
  std::string_view eol = "\n";
  for (const Line& l : lines) {
    if (!l.end.empty()) {
      eol = l.end;
      break;
    }
  }
  std::string_view want_section = TrimView(section);
  std::string_view want_key = TrimView(key);
  std::string new_line = std::string(want_key) + "=" + std::string(value);

  // Locate the first section of the name, its first line of the key, and its last
  // non-blank line.
  bool in_section = false;
  bool section_seen = false;
  size_t last_content = 0;
  size_t key_line = SIZE_MAX;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view name;
    std::string_view k;
    std::string_view v;
    if (SectionOf(lines[i].text, &name)) {
      if (in_section) break;
      if (!section_seen && SameName(name, want_section)) {
        in_section = true;
        section_seen = true;
        last_content = i;
      }
      continue;
    }
    if (!in_section) continue;
    if (!TrimView(lines[i].text).empty()) last_content = i;
    if (KeyOf(lines[i].text, &k, &v) && SameName(k, want_key)) {
      key_line = i;
      break;
    }
  }

  std::string out;
  out.reserve(text.size() + new_line.size() + want_section.size() + 8);
  auto append_line = [&](std::string_view content, std::string_view end) {
    out.append(content);
    out.append(end.empty() ? eol : end);
  };
  if (text.substr(0, 3) == "\xEF\xBB\xBF") out.append("\xEF\xBB\xBF");
  if (!section_seen) {
    for (const Line& l : lines) append_line(l.text, l.end);
    append_line("[" + std::string(want_section) + "]", {});
    append_line(new_line, {});
    return out;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == key_line) {
      append_line(WithComment(new_line, lines[i].text, commentMark), lines[i].end);
      continue;
    }
    append_line(lines[i].text, lines[i].end);
    if (key_line == SIZE_MAX && i == last_content) append_line(new_line, {});
  }
  return out;
}

bool Profile::Write(const std::string& path, std::string_view section, std::string_view key,
                    std::string_view value, std::string_view commentMark) {
  if (CheckWrite(section, key, value) != nullptr) return false;
  std::lock_guard<std::mutex> lock(ProfileMutex());
  Cache().erase(path);
#ifdef QEN_TEST_BUILD
  Pinned().erase(path);
#endif

  // Write through a symbolic link to its target rather than replacing the link.
  std::string target = path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) target = resolved;

  std::string text;
  mode_t mode = 0600;
  struct stat st {};
  bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists) {
    if (!S_ISREG(st.st_mode)) {
      errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      return false;
    }
    if (!ReadWholeFile(target, &text)) return false;
    mode = st.st_mode & 07777;
  }
  std::string updated = Update(text, section, key, value, commentMark);

  std::string tmp = target + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0;
  if (ok && exists) {
    // Keep the owner where we may; a refusal leaves the file ours, which is harmless.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
    }
  }
  ok = ok && WriteAll(fd, updated) && ::fsync(fd) == 0;
  int failure = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    failure = errno;
  }
  if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) {
    ok = false;
    failure = errno;
  }
  if (!ok) ::unlink(tmp.c_str());
  Cache().erase(path);
  // The caller reports why: the first failed step's error.
  if (!ok) errno = failure;
  return ok;
}

void Profile::ForgetCache() {
  std::lock_guard<std::mutex> lock(ProfileMutex());
  Cache().clear();
#ifdef QEN_TEST_BUILD
  Pinned().clear();
#endif
}

#ifdef QEN_TEST_BUILD
void Profile::PinTextForTests(const std::string& path, std::string_view text) {
  std::unique_ptr<Parsed> parsed = Parse(text);
  std::lock_guard<std::mutex> lock(ProfileMutex());
  Pinned()[path] = std::move(parsed);
}
#endif

}  // namespace plat
