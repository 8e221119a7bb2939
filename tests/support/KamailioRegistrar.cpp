#include "support/KamailioRegistrar.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace qentest {
namespace {

constexpr const char* kKamailio = "/usr/sbin/kamailio";

}  // namespace

bool KamailioRegistrar::Installed() { return access(kKamailio, X_OK) == 0; }

std::string KamailioRegistrar::ConfigFile() {
  return std::string(QEN_SOURCE_DIR) + "/tests/e2e/kamailio/registrar.cfg";
}

KamailioRegistrar::KamailioRegistrar(const std::string& dir, uint16_t port)
    : dir_(dir), port_(port) {
  const std::string run = dir + "/kamailio-run";
  std::filesystem::create_directories(run);
  // -D: the process we start stays the main one (its workers are its children); -E: log to
  // stderr, which Process keeps in <dir>/kamailio.out; -w/-Y: working and runtime folders of
  // the test; small memory pools; no TCP, no SCTP. Should the test die, the main process gets
  // SIGTERM and ends its workers (SIGKILL would leave them running).
  process_ = std::make_unique<Process>(
      std::vector<std::string>{kKamailio, "-D", "-E", "-f", ConfigFile(), "-l",
                               "udp:127.0.0.1:" + std::to_string(port), "-w", dir, "-Y", run, "-m",
                               "32", "-M", "8", "-T", "-S"},
      dir, std::map<std::string, std::string>{}, SIGTERM);
  started_ = WaitBound(port, std::chrono::seconds(20)) && process_->Running();
}

KamailioRegistrar::~KamailioRegistrar() {
  const std::vector<pid_t> children = Children();
  process_->Stop(std::chrono::seconds(5));
  // The main process ends its workers itself; one left behind (a main that had to be killed)
  // is ended here, by the pids we read from it.
  for (const pid_t pid : children) {
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (text.find(ConfigFile()) != std::string::npos) ::kill(pid, SIGKILL);
  }
}

std::vector<pid_t> KamailioRegistrar::Children() const {
  std::vector<pid_t> out;
  const pid_t main = process_->pid();
  std::ifstream in("/proc/" + std::to_string(main) + "/task/" + std::to_string(main) + "/children");
  pid_t pid = 0;
  while (in >> pid) out.push_back(pid);
  return out;
}

std::string KamailioRegistrar::Output() const { return process_->Output(); }

std::vector<std::string> KamailioRegistrar::Received() const {
  std::vector<std::string> out;
  std::istringstream in(Output());
  std::string line;
  while (std::getline(in, line)) {
    for (const char* mark : {"IN ", "REPLY "}) {
      const size_t at = line.find(std::string(": ") + mark);
      if (at != std::string::npos) {
        out.push_back(line.substr(at + 2));
        break;
      }
    }
  }
  return out;
}

}  // namespace qentest
