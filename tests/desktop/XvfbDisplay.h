// A private X server (Xvfb) for the desktop tests, on a display number the test picks among the
// free ones. Started and stopped by pid; it dies with the test process (PR_SET_PDEATHSIG).
// Tests only; no TCP listener (local socket only).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace qentest {

class XvfbDisplay {
 public:
  XvfbDisplay() = default;
  ~XvfbDisplay() { Stop(); }
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // Path of the Xvfb program, empty when it is not installed.
  static std::string Program() {
    for (const char* p : {"/usr/bin/Xvfb", "/usr/local/bin/Xvfb"}) {
      if (::access(p, X_OK) == 0) return p;
    }
    return std::string();
  }

  // Starts Xvfb on a free display number; true when it accepts connections. The number is
  // drawn from 200..899 (by pid, then the next ones), skipping numbers with a lock file or a
  // socket; a start that fails (another server took the number first) tries the next one.
  bool Start() {
    const std::string program = Program();
    if (program.empty()) return false;
    const int first = 200 + static_cast<int>(::getpid() % 700);
    for (int i = 0; i < 40; ++i) {
      const int n = 200 + (first - 200 + i * 7) % 700;
      if (Exists("/tmp/.X" + std::to_string(n) + "-lock") ||
          Exists("/tmp/.X11-unix/X" + std::to_string(n)))
        continue;
      if (StartOn(program, n)) return true;
    }
    return false;
  }

  // SIGTERM, up to 5 s, then SIGKILL; reaps the server.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // ":<n>"
  std::string Name() const { return ":" + std::to_string(number_); }
  pid_t pid() const { return pid_; }

 private:
  static bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }

  bool StartOn(const std::string& program, int n) {
    const std::string display = ":" + std::to_string(n);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execl(program.c_str(), program.c_str(), display.c_str(), "-screen", "0", "640x480x24",
              "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    pid_ = pid;
    number_ = n;
    // Ready once its socket exists; a server that ends meanwhile lost the number.
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid_ = -1;
        return false;
      }
      if (Exists(socket)) {
        // The socket appears just before the server listens on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Stop();
    return false;
  }

  pid_t pid_ = -1;
  int number_ = -1;
};

}  // namespace qentest
