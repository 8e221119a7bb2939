// The stand-in forwarder helper of the port-forwarding tests. Started as
// "<image> FWD <params...>" it writes its pid and its parameters (from "FWD" on), one a line,
// to "<own file name>.args" in its working folder, then waits until it is stopped, its parent
// ends or two minutes pass.
//
// Two programs run it: FakeForwarder.cpp, a small program of its own that the tests place as
// the helper image (the code under test copies the image once per helper, and a sanitizer
// build's test program is tens of megabytes), and the test program itself, when the code under
// test copies the running program for want of another image.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace qentest {

// args: the command line, args[0] the program. False, doing nothing, unless args[1] is "FWD";
// else it returns only once the wait is over.
inline bool RunFakeForwarder(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[1] != "FWD") return false;
  std::string name = args[0];
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  std::string text = std::to_string(::getpid()) + "\n";
  for (size_t i = 1; i < args.size(); ++i) text += args[i] + "\n";
  // Written under another name and renamed, so that a reader never sees half of it.
  const std::string file = name + ".args";
  const std::string temp = file + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::rename(temp.c_str(), file.c_str());
  const pid_t parent = ::getppid();
  for (int i = 0; i < 6000 && ::getppid() == parent; ++i) ::usleep(20000);
  return true;
}

}  // namespace qentest
