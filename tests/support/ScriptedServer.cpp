/*
 * Implements the scripted upstream server's waiting and answering. Every wait goes through the
 * received log, which reads the UDP socket and strips a leading qen-src line from each datagram
 * before any predicate sees it. Replies go back to the host:port a request came from, and Answer
 * builds a response only from the request's own header lines.
 */
#include "support/ScriptedServer.h"

#include <cctype>

#include "support/SipPhone.h"

namespace qentest {

std::optional<ScriptedServer::Received> ScriptedServer::Await(
    const std::function<bool(const std::string&)>& want, std::chrono::milliseconds limit) {
  return received_.Await(udp_, want, limit, [](Received& r) {
    // Only a qen-src line at the very start is removed; if that line has no CRLF, the whole text
    // is erased and the datagram becomes empty.
    if (r.text.rfind("qen-src:", 0) == 0) {
      const size_t lineEnd = r.text.find("\r\n");
      r.text.erase(0, lineEnd == std::string::npos ? r.text.size() : lineEnd + 2);
    }
  });
}

std::optional<ScriptedServer::Received> ScriptedServer::AwaitRequest(
    const std::string& method, const std::string& callId, std::chrono::milliseconds limit) {
  return Await(
      [&](const std::string& t) {
        return SipMethod(t) == method && SipValue(t, "call-id", "i") == callId;
      },
      limit);
}

// The predicate never holds, so Await reads until the limit runs out, and everything that arrives
// lands in the log untaken.
void ScriptedServer::Drain(std::chrono::milliseconds limit) {
  (void)Await([](const std::string&) { return false; }, limit);
}

void ScriptedServer::Reply(const Received& request, const std::string& text) {
  SendTo(request.from, text);
}

void ScriptedServer::SendTo(const std::string& hostPort, const std::string& text) {
  const size_t colon = hostPort.rfind(':');
  udp_.SendTo(hostPort.substr(0, colon),
              static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))), text);
}

std::string ScriptedServer::Answer(const std::string& request, int status,
                                   const std::string& reason, const std::vector<std::string>& extra,
                                   const std::string& toTag) {
  std::string t = "SIP/2.0 " + std::to_string(status) + " " + reason + "\r\n";
  // Walks the header lines after the start line and stops at the empty line that ends the head, so
  // no body line is ever copied.
  size_t pos = request.find("\r\n");
  while (pos != std::string::npos) {
    const size_t start = pos + 2;
    const size_t end = request.find("\r\n", start);
    if (end == std::string::npos || end == start) break;
    const std::string line = request.substr(start, end - start);
    std::string name = line.substr(0, line.find(':'));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "via" || name == "v" || name == "record-route" || name == "from" ||
        name == "f" || name == "call-id" || name == "i" || name == "cseq") {
      t += line + "\r\n";
    } else if (name == "to" || name == "t") {
      // A To that already has a tag keeps it; otherwise toTag is added, so "To: <sip:bob@d>"
      // becomes "To: <sip:bob@d>;tag=srv".
      t += line + (SipTag(line.substr(line.find(':') + 1)).empty() ? ";tag=" + toTag : "") + "\r\n";
    }
    pos = end;
  }
  for (const std::string& line : extra) t += line + "\r\n";
  // The answer never carries a body, whatever the request had.
  return t + "Content-Length: 0\r\n\r\n";
}

}  // namespace qentest
