// Cutting a fuzz input into its fields: the bytes between "\xfe\xff" separators (the
// dictionaries and seeds use the same separator); reporting a failure. Fuzz targets only.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view kSeparator = "\xfe\xff";

// The input's fields, at most maxFields: the last one takes the rest, separators included.
inline std::vector<std::string> SplitFields(std::string_view data, size_t maxFields) {
  std::vector<std::string> parts;
  for (;;) {
    const size_t p = data.find(kSeparator);
    if (p == std::string_view::npos || parts.size() + 1 == maxFields) {
      parts.emplace_back(data);
      return parts;
    }
    parts.emplace_back(data.substr(0, p));
    data.remove_prefix(p + kSeparator.size());
  }
}

// A failure's text, on stderr and, when QEN_FUZZ_FAIL_LOG names a file, appended to it: the
// workers of a long run (libFuzzer -fork) write their output to files that do not outlive them.
[[gnu::format(printf, 1, 2)]] inline void ReportFailure(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  std::fputs(text.c_str(), stderr);
  if (const char* path = std::getenv("QEN_FUZZ_FAIL_LOG"); path != nullptr && *path != '\0') {
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const std::string entry = "[pid " + std::to_string(::getpid()) + "] " + text;
      (void)!::write(fd, entry.data(), entry.size());
      ::close(fd);
    }
  }
}

// An exception that leaves the target ends the process with its text reported.
inline void ReportTermination(const char* target) {
  static const char* name = target;
  std::set_terminate([] {
    try {
      if (std::exception_ptr e = std::current_exception()) std::rethrow_exception(e);
      ReportFailure("%s: terminated\n", name);
    } catch (const std::exception& ex) {
      ReportFailure("%s: terminated by an exception: %s\n", name, ex.what());
    } catch (...) {
      ReportFailure("%s: terminated by an exception that is not a std::exception\n", name);
    }
    std::abort();
  });
}
