// The admission of a listener of its own (the admin console): new connections per address
// counted over a time window, and addresses the owner vouched for or names in its allowed list
// taken also while strangers are refused.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "msocket/ListenerAdmission.h"

namespace {

TEST(ListenerAdmissionTest, StrangersPerWindowTrustedAlways) {
  // 3 per 1,000 ms; 3 addresses counted apart; 2 trusted remembered.
  ListenerAdmission admission(1000, 3, 3, 2);
  admission.SetAllowedList([](std::string_view ip) { return ip == "10.0.0.9"; });

  // Each step: at tick `now`, a connection from `ip` (or, with `trust`, the owner vouches for
  // ip instead) and whether it is taken.
  struct Step {
    uint32_t now;
    const char* ip;
    bool taken;
    bool trust = false;
  };
  const Step steps[] = {
      {0, "10.0.0.1", true},
      {10, "10.0.0.1", true},
      {20, "10.0.0.1", true},
      {30, "10.0.0.1", false},   // the fourth within the window
      {40, "10.0.0.2", true},    // another address counts apart
      {999, "10.0.0.1", false},  // still the first window
      {1000, "10.0.0.1", true},  // the window counts from its first connection
      {1001, "10.0.0.1", true},
      {1002, "10.0.0.1", true},
      {1003, "10.0.0.1", false},
      {1004, "10.0.0.1", true, true},  // a login from it succeeded
      {1005, "10.0.0.1", true},
      {1006, "10.0.0.1", true},  // taken beyond the window now
      {1007, "10.0.0.9", true},
      {1008, "10.0.0.9", true},  // named in the allowed list
      {1009, "10.0.0.9", true},
      {1010, "10.0.0.9", true},
      // More addresses than are counted apart: a window that ran out is forgotten (10.0.0.2's
      // makes room for 10.0.0.4), then the new ones share one window.
      {1100, "10.0.0.3", true},
      {1101, "10.0.0.4", true},
      {1102, "10.0.0.5", true},
      {1103, "10.0.0.6", true},
      {1104, "10.0.0.7", true},
      {1105, "10.0.0.8", false},
      // Two trusted addresses are remembered: a third makes the oldest a stranger again.
      {1200, "10.0.0.2", true, true},
      {1201, "10.0.0.8", true, true},
      {1202, "10.0.0.1", false},
      {1203, "10.0.0.2", true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.now) + " " + s.ip);
    if (s.trust) {
      admission.Trust(s.ip);
      EXPECT_TRUE(admission.Trusted(s.ip));
      continue;
    }
    EXPECT_EQ(admission.Admit(s.ip, s.now), s.taken);
  }
}

TEST(ListenerAdmissionTest, WindowsSurviveTheTickWrapping) {
  ListenerAdmission admission(1000, 1);
  const uint32_t nearEnd = 0xFFFFFF00u;
  EXPECT_TRUE(admission.Admit("10.0.0.1", nearEnd));
  EXPECT_FALSE(admission.Admit("10.0.0.1", nearEnd + 500));  // wraps past 0
  EXPECT_TRUE(admission.Admit("10.0.0.1", nearEnd + 1000));
}

}  // namespace
