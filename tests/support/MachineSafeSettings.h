// The [settings] values that keep a process test on loopback and leave the machine as it was.
// Tests only.
#pragma once

#include <map>
#include <string>

namespace qentest {

// Addresses (127.0.0.1), pingip, no priority change, no log deletion, no disk-space
// reactions, no forwarder processes, no saved server state, no shutdown pauses. WriteQenIni
// starts from these; a test that runs on another settings file applies them over it.
std::map<std::string, std::string> MachineSafeSettings();

}  // namespace qentest
