// SipPhone: a SIP phone for process tests (tests only). One UDP socket on a loopback address;
// it sends every request to its outbound proxy (the balancer's main address) and follows a
// dialog's route set from there, as a phone that reaches nothing but the balancer does. What
// such a phone could not do is recorded as a fault instead: a route set whose first hop is
// not the proxy, a datagram from anyone but the proxy, an answer that does not carry exactly
// the phone's own Via (the branch of a request of that method it sent), a line of the
// balancer's own (qen-src, qen-dst). Every datagram received is kept.
//
// The test drives the phone: it builds and sends requests, waits for what it expects and
// answers. Test thread only; not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/TestEnv.h"

namespace qentest {

// The value of a header line (long or compact name, any case), trimmed; "" when absent.
std::string SipValue(const std::string& text, const std::string& name,
                     const std::string& compact = "");
// The tag parameter of a From or To value; "" when none.
std::string SipTag(const std::string& value);
// "INVITE" of "CSeq: 1 INVITE"; the method of a request's start line for a request.
std::string SipCSeqMethod(const std::string& text);
// The status code of an answer, 0 for a request.
int SipStatus(const std::string& text);
// The method of a request, "" for an answer.
std::string SipMethod(const std::string& text);
// Every value of every line of a header (comma-joined values split), in order.
std::vector<std::string> SipValues(const std::string& text, const std::string& name,
                                   const std::string& compact = "");

class SipPhone {
 public:
  using Received = ReceivedDatagram;
  // A dialog as this phone sees it.
  struct Dialog {
    std::string callId;
    std::string localTag;
    std::string remoteTag;
    std::string localUri;
    std::string remoteUri;
    std::string remoteTarget;
    std::vector<std::string> routeSet;
    int localCSeq = 1;
  };

  // user: the phone's user name; proxy: "ip:port" of its outbound proxy; domain: the host of
  // the users' addresses of record.
  SipPhone(const std::string& ip, const std::string& user, const std::string& proxy,
           const std::string& domain);
  SipPhone(const SipPhone&) = delete;
  SipPhone& operator=(const SipPhone&) = delete;

  std::string Address() const { return ip_ + ":" + std::to_string(udp_.port()); }
  const std::string& User() const { return user_; }
  // The host:port the phone writes into its Contact: its own address unless set otherwise
  // (a phone behind NAT without STUN writes its private address).
  void SetContactHost(const std::string& hostPort) { contactHost_ = hostPort; }
  // A phone behind a NAT it knows nothing of: its Via and its Contact name its private
  // host:port; its Via asks for rport only when `rport`.
  void BehindNat(const std::string& privateHostPort, bool rport = false) {
    contactHost_ = privateHostPort;
    viaHost_ = privateHostPort;
    viaRport_ = rport;
  }
  // A host name the phone resolves to its proxy: a route hop <name>:<the proxy's port> is
  // the proxy.
  void SetProxyName(const std::string& host) { proxyName_ = host; }
  // The registration's Call-ID and last CSeq number: a phone whose NAT binding moved keeps
  // them (RFC 3261 10.2.4), and a stranger may choose any Call-ID.
  void SetRegistration(const std::string& callId, int lastCSeq) {
    registerCallId_ = callId;
    registerCSeq_ = lastCSeq;
  }
  const std::string& RegisterCallId() const { return registerCallId_; }
  int RegisterCSeq() const { return registerCSeq_; }
  std::string ContactUri() const;

  // Registers its contact; "" when the 200 came, else what went wrong.
  std::string Register(std::chrono::milliseconds limit);
  // The REGISTER that Register sends (the next CSeq of the registration's Call-ID), for a
  // test whose server answers it step by step.
  std::string RegisterRequest();

  // A new request outside a dialog to `user` of the domain (From: this phone with a new tag).
  std::string NewRequest(const std::string& method, const std::string& user,
                         const std::string& callId, const std::vector<std::string>& extra = {},
                         const std::string& body = "");
  // A request inside the dialog: request-URI its remote target, the route set as one Route
  // line, the next CSeq (or `cseq` for an ACK).
  std::string InDialog(Dialog& d, const std::string& method,
                       const std::vector<std::string>& extra = {}, const std::string& body = "",
                       int cseq = 0);
  // CANCEL of an INVITE this phone sent.
  std::string CancelOf(const std::string& invite) const;
  // ACK of a failure answer to an INVITE this phone sent.
  std::string AckOfFailure(const std::string& invite, const std::string& answer) const;
  // The answer to a received request: its Via, From, To (with `toTag` when it has none),
  // Call-ID, CSeq and, for 1xx/2xx of a dialog-creating request, Record-Route and Contact.
  std::string Answer(const std::string& request, int status, const std::string& reason,
                     const std::string& toTag, const std::vector<std::string>& extra = {},
                     const std::string& body = "") const;

  // Sends a request to the proxy (out of a dialog, CANCEL, the ACK of a failure answer).
  void Send(const std::string& request);
  // Sends a request of a dialog to its route set's first hop, or to its request-URI when the
  // route set is empty: recorded as a fault when that is not the proxy.
  void SendInDialog(const std::string& request);
  // Sends an answer to where the request came from.
  void SendAnswer(const std::string& answer, const Received& request);

  // The dialog a 2xx (or 1xx with a To tag) to our request makes (route set: the answer's
  // Record-Route reversed).
  Dialog AsCaller(const std::string& request, const std::string& answer) const;
  // The dialog a request we answer makes (route set: its Record-Route in order).
  Dialog AsCallee(const std::string& request, const std::string& localTag) const;

  // The first datagram not taken by an earlier Await for which `want` holds: among those
  // already read, else the next that arrives within `limit` (every datagram read is kept).
  std::optional<Received> Await(const std::function<bool(const std::string&)>& want,
                                std::chrono::milliseconds limit);
  // The next request `method` of callId.
  std::optional<Received> AwaitRequest(const std::string& method, const std::string& callId,
                                       std::chrono::milliseconds limit);
  // The next answer of callId with `status` whose CSeq names `cseqMethod`.
  std::optional<Received> AwaitAnswer(const std::string& callId, int status,
                                      const std::string& cseqMethod,
                                      std::chrono::milliseconds limit);
  // Reads whatever arrives within `limit`.
  void Drain(std::chrono::milliseconds limit);

  const std::vector<Received>& Log() const { return received_.All(); }
  // What the phone could not have done or taken (see the header comment); empty when none.
  const std::vector<std::string>& Faults() const { return faults_; }
  // The received messages of callId that arrived more than once (same start line, CSeq and
  // top Via branch), one line each; empty when none.
  std::vector<std::string> Duplicates(const std::string& callId) const;
  // How many received messages of callId match.
  int Count(const std::string& callId, const std::function<bool(const std::string&)>& match) const;

 private:
  std::string NewBranch();
  // "Via: SIP/2.0/UDP <sent-by>;[rport;]branch=<a new branch>"
  std::string NewVia();
  // The Via's sent-by.
  std::string SentBy() const { return viaHost_.empty() ? Address() : viaHost_; }
  // The answer carries exactly one Via, the phone's own: that of a request of its CSeq
  // method that the phone sent.
  bool OwnAnswer(const std::string& text) const;
  // Remembers the branch and method of a request the phone sends.
  void NoteSent(const std::string& request);
  std::string NewTag();
  void SendTo(const std::string& hostPort, const std::string& text);
  // Records the faults a received datagram shows.
  void Check(const Received& r);

  std::string ip_;
  std::string user_;
  std::string proxy_;
  std::string domain_;
  std::string contactHost_;
  std::string viaHost_;  // the Via's sent-by when not the phone's own address
  bool viaRport_ = true;
  std::string proxyName_;
  UdpPeer udp_;
  int serial_ = 0;
  int registerCSeq_ = 0;
  std::string registerCallId_;
  std::set<std::pair<std::string, std::string>> sent_;  // branch and method of each request sent
  ReceivedLog received_;
  std::vector<std::string> faults_;
};

}  // namespace qentest
