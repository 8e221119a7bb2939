// DesktopShell: starts the outside programs of the desktop window (the opener of files,
// default xdg-open, and the settings editor) with an argv vector, never through a shell, and
// reaps them when they end. Only the desktop program includes this header.
//
// Threads: window thread (one user); the functions are not meant to race each other.
#pragma once

#include <string>
#include <vector>

class DesktopShell {
 public:
  // Environment variable that names the program that opens files (a path, or a name searched
  // in PATH). Unset or empty: xdg-open.
  static constexpr const char* kOpenerVariable = "QEN_OPENER";
  static constexpr const char* kDefaultOpener = "xdg-open";

  // Starts argv[0] with exactly argv (argv[0] without '/' is searched in PATH), in the caller's
  // folder, stdio on /dev/null. True when the program started; its exit status is not waited
  // for.
  static bool Run(const std::vector<std::string>& argv);
  // The opener's argv for a file: {opener, file}.
  static std::vector<std::string> OpenCommand(const std::string& file);
  // Full path of a program name: itself when it holds a '/', else the first executable match
  // in PATH; empty when there is none.
  static std::string FindProgram(const std::string& name);
  // A started program that ended with a failure: its argv and its wait status.
  struct Failure {
    std::vector<std::string> argv;
    int status = 0;
  };
  // Reaps the started programs that have ended (without waiting); those that did not exit
  // with status 0 are added to *failures when it is given. Returns how many still run.
  static int ReapEnded(std::vector<Failure>* failures = nullptr);
};
