// KamailioRegistrar: Kamailio from Debian as registrar and proxy behind the balancer, for process
// tests (tests only). It runs the project's own configuration (tests/e2e/kamailio/
// registrar.cfg) in the foreground from a folder of the test, on 127.0.0.1 and a port the
// test chooses, with its working and runtime folders there; it is stopped by pid. Nothing of
// the machine's own Kamailio (service, /etc, /run) is touched.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/TestEnv.h"

namespace qentest {

class KamailioRegistrar {
 public:
  // Debian's kamailio is installed. Tests that need it start with QEN_SKIP_WITHOUT_KAMAILIO().
  static bool Installed();
  // The configuration file the tests run.
  static std::string ConfigFile();

  // Starts Kamailio in `dir` on 127.0.0.1:port and waits (bounded) until it listens.
  KamailioRegistrar(const std::string& dir, uint16_t port);
  // Stops it by pid (its processes with it).
  ~KamailioRegistrar();
  KamailioRegistrar(const KamailioRegistrar&) = delete;
  KamailioRegistrar& operator=(const KamailioRegistrar&) = delete;

  // It listens; else Output() tells why not.
  bool Started() const { return started_; }
  uint16_t Port() const { return port_; }
  std::string Output() const;
  // The requests and answers it received as it logged them ("IN <method> <request-URI> from
  // <ip>:<port> ci=<Call-ID> route=<the first Route line, <null> when none>", "REPLY <status>
  // <method> from <ip>:<port> ci=<Call-ID>").
  std::vector<std::string> Received() const;

 private:
  // The pids of the main process's children (read from /proc).
  std::vector<pid_t> Children() const;

  std::string dir_;
  uint16_t port_;
  std::unique_ptr<Process> process_;
  bool started_ = false;
};

}  // namespace qentest

// Skips the test (from its body or SetUp) when kamailio is not installed.
#define QEN_SKIP_WITHOUT_KAMAILIO()                \
  if (::qentest::KamailioRegistrar::Installed()) { \
  } else                                           \
    GTEST_SKIP() << "kamailio is not installed"
