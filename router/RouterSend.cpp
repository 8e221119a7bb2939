// The last step of both routing directions: the call state of the current transaction, the
// call and answer statistics of the server, the process and the client address, and the
// hand-over of the message to a socket's send queue.
#include <cstdint>
#include <exception>
#include <string_view>

#include "config/Config.h"
#include "config/Server.h"
#include "foundation/Common.h"
#include "foundation/SourceLogLimiter.h"
#include "router/Router.h"
#include "router/SipHead.h"
#include "udp/LSocket.h"

namespace {

// Object-part codes of the log sites of this file.
constexpr int kSiteCallState = 8795;
constexpr int kSiteHipFound = 2001;
constexpr int kSiteInviteOnDisconnected = 3301;
constexpr int kSiteWrongBlock = 3301;
constexpr int kSiteWrongStats = 3302;
constexpr int kSiteNoServerObj = 14301;
constexpr int kSiteInvalidState = 14001;
constexpr int kSiteNoSocket = 13931;

constexpr int kSiteOversize = 14302;

constexpr uint32_t kMaxCallSeconds = 360000;

// Lines about messages grown too long to send: one per source address per minute.
SourceLogLimiter OversizeLines;

bool LogOn(int level) { return Cfg().loglevel >= level; }

// Whether the message's CSeq names the INVITE method. Only the answers to an INVITE move a
// call between set-up, connected and disconnected: a 200 to a PRACK or an UPDATE during set-up
// does not connect it, a 4xx to one does not end it.
bool CSeqIsInvite(const StringEx& message) {
  const std::string_view value = siphead::Value(message.View(), siphead::kCSeq);
  const size_t blank = value.find_first_of(" \t");
  return blank != std::string_view::npos && siphead::Trim(value.substr(blank)) == "INVITE";
}

// The status code of an answer's status line ("SIP/2.0 487 ..."), 0 when it has none.
int StatusOf(const StringEx& answer) {
  const std::string_view v = answer.View();
  if (v.size() < 12 || v.substr(0, 8) != "SIP/2.0 ") return 0;
  int status = 0;
  for (size_t i = 8; i < 11; ++i) {
    if (v[i] < '0' || v[i] > '9') return 0;
    status = status * 10 + (v[i] - '0');
  }
  return status;
}

}  // namespace

bool Router::SendAndUpdateCallState(LSocket* socket, const StringEx& ip, int port) {
  try {
    Common& cmn = Cmn();
    Config& cfg = Cfg();
    // The balancer's own lines may have grown a message past what one datagram carries: it is
    // not sent, and its call state does not move.
    if (Packet != nullptr && Packet->text.Length() > LSocket::kMaxDatagram) {
      OversizeDrops.fetch_add(1, std::memory_order_relaxed);
      uint32_t skipped = 0;
      if (LogOn(3) && OversizeLines.Allow(Packet->ip.View(), GetTick(), &skipped)) {
        Log(3,
            StringEx("WARNING, message from ") + Packet->ip + ":" + IntToStringEx(Packet->port) +
                " grew to " + IntToStringEx(Packet->text.Length()) + " bytes, longer than " +
                IntToStringEx(LSocket::kMaxDatagram) + ": not sent" +
                SourceLogLimiter::SkippedText(skipped),
            kSiteOversize);
      }
      return false;
    }
    HTransaction* t = CurTransaction;
    if (t != nullptr) {
      const uint32_t now = GetTick();
      Server* server = CurServer;
      const int fwEnable = cfg.fw_enable;
      const uint32_t statsLimit = static_cast<uint32_t>(static_cast<int>(cfg.fw_maxsubswroncallstats));
      // A client whose short calls reached the statistics limit leaves the quality figures
      // (ASR, ACD) while the firewall is on. Its requests still count toward the server's
      // requests, unanswered requests and load: they decide whether the server answers at
      // all, whatever the calls' lengths.
      auto counted = [&]() {
        return CurIp == nullptr || CurIp->WrongCalls < statsLimit || fwEnable < 1;
      };
      const ::MessageType type = MessageType;
      const TransactionState state = t->State;
      const bool isResponse = type == ::MessageType::OK || type == ::MessageType::AUTH ||
                              type == ::MessageType::DISCONNECT ||
                              type == ::MessageType::TRYING;
      const bool inviteAnswer = isResponse && Packet != nullptr && CSeqIsInvite(Packet->text);

      switch (type) {
        case ::MessageType::REGISTER: {
          t->State = TransactionState::Register;
          if (LogOn(9)) Log(9, StringEx("EVENT,call state register ") + t->CallId, kSiteCallState);
          if (server != nullptr && FromServer == 0) {
            server->NoAnswerCount++;
            server->NoGoodAnswerCount++;
            server->PeriodRequests++;
          }
          Common::CountAllTime(cmn.RegsAllStart, cmn.RegsAllCount);
          Common::CountTenMinutes(cmn.RegsLastStart, cmn.RegsLastCount);
          break;
        }
        case ::MessageType::INVITE: {
          if (state == TransactionState::CallSetup || state == TransactionState::CallConnected) {
            break;  // a re-INVITE inside the call
          }
          if (state == TransactionState::CallDisconnected && LogOn(5)) {
            Log(3, "EVENT, invite recv on call disconnect state", kSiteInviteOnDisconnected);
          } else {
            if (LogOn(9)) Log(9, StringEx("EVENT,call state setup ") + t->CallId, kSiteCallState);
          }
          t->State = TransactionState::CallSetup;
          t->ServerInitiated = FromServer;
          cmn.LastCallStartTick.store(now, std::memory_order_relaxed);
          cmn.ActiveCalls.fetch_add(1, std::memory_order_relaxed);
          t->InviteTick = now;
          // A new call in the same transaction was not answered yet: the previous call's
          // answer must not give it a duration.
          t->ConnectedTick = 0;
          if (server != nullptr) server->CurrentCalls++;
          if (FromServer == 0 && server != nullptr) {
            server->StartedCalls++;
            server->NoAnswerCount++;
            server->NoGoodAnswerCount++;
            server->PeriodRequests++;
            server->PeriodCalls++;
            if (counted()) server->WindowCalls++;
          }
          Common::CountAllTime(cmn.CallsAllStart, cmn.CallsAllCount);
          Common::CountTenMinutes(cmn.CallsLastStart, cmn.CallsLastCount);
          break;
        }
        case ::MessageType::OK: {
          if (state == TransactionState::CallSetup && inviteAnswer) {
            cmn.ConnectedCalls.fetch_add(1, std::memory_order_relaxed);
            t->State = TransactionState::CallConnected;
            t->ConnectedTick = now;
            if (LogOn(9)) {
              Log(9, StringEx("EVENT,call state connected ") + t->CallId, kSiteCallState);
            }
            if (t->ServerInitiated == 0 && server != nullptr && counted()) {
              server->AnsweredCalls++;
            }
          }
          if (FromServer != 0 && fwEnable > 0) {
            HIP* rec = CurIp;
            if (rec == nullptr && ClientIps) {
              rec = ClientIps->Find(ip);
              if (rec != nullptr) CurIp = rec;
            }
            if (rec != nullptr) {
              if (LogOn(9)) Log(9, StringEx("EVENT, hip found f ") + ip, kSiteHipFound);
              rec->NoGoodAnswer = 0;
              rec->LastOkTick = now;
              rec->LastUsedTick = now;
            }
          }
          break;
        }
        case ::MessageType::DISCONNECT:
        case ::MessageType::BYE:
        case ::MessageType::CANCEL: {
          bool ends =
              state == TransactionState::CallSetup || state == TransactionState::CallConnected;
          // A failure answer ends the call only when it answers the INVITE; a CANCEL only
          // while the call is being set up (it cancels nothing once answered).
          if (type == ::MessageType::DISCONNECT && !inviteAnswer) ends = false;
          // Once the call is answered, a failure answer to an INVITE is another fork's (a
          // registrar that forked the call cancels the others) or a re-INVITE's, which leaves
          // the call as it was; only 408 and 481 end the dialog (RFC 3261 12.2.1.2).
          if (type == ::MessageType::DISCONNECT && state == TransactionState::CallConnected) {
            const int status = Packet != nullptr ? StatusOf(Packet->text) : 0;
            if (status != 408 && status != 481) ends = false;
          }
          if (type == ::MessageType::CANCEL && state != TransactionState::CallSetup) ends = false;
          if (!ends) break;
          cmn.CallsFinished.fetch_add(1, std::memory_order_relaxed);
          Common::DecrementNotBelowZero(cmn.ActiveCalls);
          if (server != nullptr) server->CallEnded();
          if (state == TransactionState::CallConnected) {
            Common::DecrementNotBelowZero(cmn.ConnectedCalls);
          }
          t->State = TransactionState::CallDisconnected;
          if (LogOn(9)) {
            Log(9, StringEx("EVENT,call state disconnected ") + t->CallId, kSiteCallState);
          }
          if (t->ServerInitiated != 0 || server == nullptr || !counted()) break;

          server->EndedCalls++;
          server->FinishedCalls++;
          uint32_t seconds = 0;
          if (t->ConnectedTick != 0) seconds = (now - t->ConnectedTick + 500u) / 1000u;
          if (seconds > kMaxCallSeconds) seconds = 0;
          cmn.TotalCallSeconds.fetch_add(seconds, std::memory_order_relaxed);
          if (seconds > static_cast<uint32_t>(static_cast<int>(cfg.mincallduration))) {
            server->DurationSeconds += seconds;
            server->DurationCalls++;
          }

          HIP* rec = CurIp;
          if (rec == nullptr) break;
          const bool wrong =
              seconds <= static_cast<uint32_t>(static_cast<int>(cfg.fw_mincallduration)) &&
              fwEnable > 0;
          if (wrong) {
            // A router that knows a single client cannot tell a bad client from a bad day.
            if (!ClientIps || ClientIps->Count() <= 1) break;
            rec->WrongCalls++;
            const StringEx& client = FromServer != 0 || Packet == nullptr ? ip : Packet->ip;
            if (rec->WrongCalls ==
                static_cast<uint32_t>(static_cast<int>(cfg.fw_maxsubswroncallblock))) {
              StringEx text("WARNING, will blocking ip ");
              text += client;
              text += " because too many subsequent wrong calls: ";
              text += UIntToStringEx(rec->WrongCalls);
              Log(1, text, kSiteWrongBlock);
            } else if (rec->WrongCalls == statsLimit) {
              StringEx text("WARNING, will not check stats for ip ");
              text += client;
              text += " because too many subsequent wrong calls: ";
              text += UIntToStringEx(rec->WrongCalls);
              Log(2, text, kSiteWrongStats);
            }
          } else if (rec->WrongCalls > 5) {
            if (rec->WrongCalls > statsLimit) {
              rec->WrongCalls = statsLimit;
            } else {
              rec->WrongCalls /= 2;
            }
          }
          break;
        }
        case ::MessageType::REQUEST:
          if (state == TransactionState::Newunknown) t->State = TransactionState::Outband;
          break;
        default:
          break;
      }

      // Answers of a server, with the state as the call-state step left it.
      if (FromServer != 0 && server != nullptr) {
        const bool answer = type == ::MessageType::ANSWER || type == ::MessageType::AUTH ||
                            type == ::MessageType::DISCONNECT || type == ::MessageType::OK;
        if (answer) {
          server->NoAnswerCount = 0;
          server->AnswerTick = now;
          cmn.LastAnswerTick.store(now, std::memory_order_relaxed);
          if (type == ::MessageType::OK && t->State != TransactionState::CallDisconnected) {
            server->NoGoodAnswerCount = 0;
            server->GoodAnswerTick = now;
            cmn.LastGoodAnswerTick.store(now, std::memory_order_relaxed);
          }
        }
      } else if (FromServer != 0 && LogOn(7)) {
        Log(6, "WARNING,no server obj for isfromserver", kSiteNoServerObj);
      }

      if (t->State == TransactionState::Newunknown && LogOn(6)) {
        StringEx text("EVENT,WARN invalid transaction state ");
        text += IntToStringEx(static_cast<int>(t->State));
        text += " for callid ";
        text += CallId;
        Log(6, text, kSiteInvalidState);
      }
      t->MessageCount++;
    }

    LSocket* sock = socket;
    if (sock == nullptr && Packet != nullptr) sock = Packet->socket;
    if (sock == nullptr) sock = RunningMainSocket();
    if (sock == nullptr) {
      cmn.Errors.fetch_add(1, std::memory_order_relaxed);
      Log(5, "WARNING,msgerr 3 no sendsock", kSiteNoSocket);
      return false;
    }
    if (Packet == nullptr) return false;
    return sock->SendTo(ip, port, Packet->text);
  } catch (const std::exception& e) {
    LogException(117, 3963, LastOp.load(std::memory_order_relaxed), &e);
  } catch (...) {
    LogException(117, 3963, LastOp.load(std::memory_order_relaxed), nullptr);
  }
  return false;
}
