// Stand-in for a forwarder helper in the port-forwarding tests: started as
// "<image> FWD <params...>", it writes its pid and its parameters (from "FWD" on), one a line,
// to "<own file name>.args" in its working folder, then waits until it is stopped, its parent
// ends or two minutes pass. Any other start exits at once with 2.
//
// A program of its own, a few kilobytes, rather than a copy of the test program: the code under
// test copies the image once per helper, and a sanitizer build's test program is tens of
// megabytes.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "FWD") != 0) return 2;
  std::string name = argv[0];
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  std::string text = std::to_string(::getpid()) + "\n";
  for (int i = 1; i < argc; ++i) text += std::string(argv[i]) + "\n";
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
  return 0;
}
