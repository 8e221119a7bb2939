// AdminClient: an admin console client for process tests, from a chosen loopback source
// address: connect, hello, wait for the challenge, answer it. Test support only; 127.0.0.0/8.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "foundation/Common.h"
#include "foundation/StringEx.h"

namespace qentest {

class AdminClient {
 public:
  static constexpr const char* kHello = "pR7wQe3mTz8nVb2kLs6yHc4uXf9a";
  static constexpr const char* kPepper = "-Qm4tVw9cLe3ZjuK";

  // Connects from `from` (any port) to 127.0.0.1:port; ok() tells whether it worked.
  AdminClient(uint16_t port, const char* from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = ::inet_addr(from);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~AdminClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  AdminClient(const AdminClient&) = delete;
  AdminClient& operator=(const AdminClient&) = delete;

  bool ok() const { return fd_ >= 0; }

  // Sends the hello token; the challenge's nonce once it came within limit, else empty.
  std::string Challenge(std::chrono::milliseconds limit) {
    Send(std::string("\r\n") + kHello + "\r\n");
    const std::string reply = ReadUntil("\r\n", limit, 9);
    if (reply.rfind("\r\nsnonce:", 0) != 0 || reply.size() < 11) return "";
    return reply.substr(9, reply.size() - 11);
  }
  // Answers the challenge with the key digest of adminKey; the console's reply ("LOGINOK",
  // "LOGINERROR", empty when none came within limit).
  std::string Answer(const std::string& nonce, const std::string& adminKey,
                     std::chrono::milliseconds limit) {
    const std::string salt = "salt1";
    const std::string input = salt + "-" + nonce + "-" + adminKey + kPepper;
    const StringEx key = Common::Md5Hex(StringEx(std::string_view(input)));
    Send("\r\ncsalt:" + salt + ",key:" + std::string(key.View()) + "\r\n");
    const std::string reply = ReadUntil("\r\n", limit, 2);
    if (reply.size() < 4) return "";
    return reply.substr(2, reply.size() - 4);
  }
  // The whole login; true on LOGINOK.
  bool LogIn(const std::string& adminKey, std::chrono::milliseconds limit) {
    const std::string nonce = Challenge(limit);
    return !nonce.empty() && Answer(nonce, adminKey, limit) == "LOGINOK";
  }
  // After LogIn: sends one command line and returns the reply up to its final "OK\r\n" or
  // its "ERROR: " line (for commands whose reply is one line: reload, cfgset, disableserver);
  // what came within limit.
  std::string Command(const std::string& line, std::chrono::milliseconds limit) {
    Send(line + "\r\n");
    return ReadUntil("\r\n", limit, 0);
  }

 private:
  void Send(const std::string& text) { ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
  // Reads until `end` occurs at or after position `from`, the peer closes or limit passes.
  std::string ReadUntil(const std::string& end, std::chrono::milliseconds limit, size_t from) {
    std::string in;
    const auto stop = std::chrono::steady_clock::now() + limit;
    while (in.size() < from || in.find(end, from) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(stop - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      char buf[512];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    return in;
  }

  int fd_ = -1;
};

}  // namespace qentest
