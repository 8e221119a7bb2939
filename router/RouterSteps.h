// The router's progress markers: Router::Step, which the blocked-router line names
// ("ERROR,router thread is blocked <step>. will reset"), and the loop's exception lines
// ("lastoop: <step>"). The numbers are what the log shows: keep each as it is.
#pragma once

#include <atomic>

namespace routerstep {

// The loop (Router.cpp). Its exception lines count with the same numbers (MarkBoth).
constexpr int kInit = 0;
constexpr int kLoopStart = 1;
constexpr int kBatch = 2;
constexpr int kDatagram = 3;
constexpr int kDatagramDone = 4;
constexpr int kTakeQueue = 5;
constexpr int kQueueTaken = 6;
constexpr int kIdle = 7;
// The loop's counter only: after the loop, handing on what is queued; releasing.
constexpr int kLoopHandOn = 20;
constexpr int kLoopRelease = 21;

// The intake of a datagram (RouterIntake), in its order.
constexpr int kSide = 9;
constexpr int kSideByAddress = 10;  // checkfullserveraddr: the server's address and port
constexpr int kSideByKey = 11;      // the server's IP
constexpr int kSideDecided = 12;
constexpr int kClientFilters = 13;
constexpr int kBlockIp = 14;
constexpr int kBlockIpList = 15;
constexpr int kBlockIpLooked = 16;
constexpr int kBlockIpListed = 17;
constexpr int kFirewallList = 801;
constexpr int kFirewallLookup = 18;
constexpr int kFirewallLooked = 19;
constexpr int kFirewallFound = 20;
constexpr int kFirewallBlocked = 21;
constexpr int kRewriteRules = 22;
constexpr int kRewriteRule = 23;  // before each rule that applies (HeaderRewrite)
constexpr int kUserAgent = 24;
constexpr int kUserAgentRead = 25;
constexpr int kUserAgentBlocked = 26;
constexpr int kBlockStr = 27;
constexpr int kBlockStrFound = 28;
constexpr int kClassify = 30;
constexpr int kRoute = 34;
constexpr int kRouteServerSide = 35;
constexpr int kRouteClientSide = 36;
constexpr int kRouted = 37;
constexpr int kRouteFailed = 38;

// A point of a function whose catch line reports its own counter `op` while the router's
// marker shows `step`.
struct Point {
  int step;
  int op;
};

// Sets the marker and the caller's counter together.
inline void MarkBoth(std::atomic<int>& marker, int& op, Point p) {
  marker.store(p.step, std::memory_order_relaxed);
  op = p.op;
}
// The loop's points: the counter takes the marker's number.
inline void MarkBoth(std::atomic<int>& marker, int& op, int step) {
  MarkBoth(marker, op, Point{step, step});
}

// Points of the intake's catch line (ProcessPacket).
constexpr Point kIntakeClientFilters{kClientFilters, 4};
constexpr Point kIntakeClassify{kClassify, 9};
constexpr Point kIntakeRoute{kRoute, 10};
constexpr Point kIntakeRouted{kRouted, 11};

}  // namespace routerstep
