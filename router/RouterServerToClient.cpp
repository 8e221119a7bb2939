// Server-to-client routing: finds the client of a message that an upstream server sent (the
// qen-dst header, the transaction, the user records), measures the server's set-up time,
// follows its x-msl load report, creates the records of a dialog that a server starts,
// rewrites the headers for the client and sends the message from the main socket.
// Router thread only, inside ProcessPacket (TableMutex held).
#include <cstdint>
#include <exception>
#include <string>

#include "config/Config.h"
#include "config/Server.h"
#include "foundation/Common.h"
#include "foundation/SourceLogLimiter.h"
#include "router/Router.h"
#include "router/SipHead.h"
#include "router/SipText.h"
#include "udp/LSocket.h"

namespace {

// Object-part codes of the log sites of this file.
constexpr int kSiteProcessing = 14551;
constexpr int kSiteBadTarget = 1797;
constexpr int kSiteSetup = 2301;
constexpr int kSiteNoCallId = 1393;
constexpr int kSiteNoUserEmpty = 1395;       // the "k" and "d" lines
constexpr int kSiteNoUserNormalised = 1394;  // the "j" and "c" lines
constexpr int kSiteNoClient = 1396;          // no client, no server, server changed
constexpr int kSiteOther = 2001;

constexpr uint32_t kLoadStepMs = 30000;
constexpr uint32_t kSetupWindowMs = 4000;
// Set-up times of this many seconds or more are not taken into the statistics.
constexpr uint32_t kSetupLimitSeconds = 80;
constexpr int kMaxPort = 65535;

bool LogOn(int level) { return Cfg().loglevel >= level; }

// Lines about a server's message that the server (or a forged source) can repeat with every
// datagram: one per kind, address and minute, with the count of those not written.
SourceLogLimiter MessageLines;

// Removes every line of the balancer's own names (qen-dst, qen-src, qen-node, qen-pub, x-rst,
// x-msl) from a server's message before it goes to a client: they name addresses, routers,
// codes and loads of the balancer's side.
void RemoveOwnLinesToClient(StringEx& text) {
  siptext::SkipLeadingLines(text);
  siptext::StripOwnLines(text);
}

// Order B (request URI and Contact values): after "sip:", before '@', before ':', after '<',
// before '>'.
void NormaliseNameB(StringEx& name) {
  name.DropThrough("sip:");
  name.TruncateAtChar('@');
  name.TruncateAtChar(':');
  name.DropThroughChar('<');
  name.TruncateAtChar('>');
}

StringEx ServerAddress(const Server* server) {
  return server ? server->Address.Get() : StringEx();
}

StringEx TypeText(::MessageType type) { return Common::SipStateText(static_cast<int>(type)); }

}  // namespace

void Router::MeasureSetupTime(char tag) {
  HTransaction* t = CurTransaction;
  if (t == nullptr || t->Upstream == nullptr || t->State != TransactionState::CallSetup ||
      t->InviteTick == 0 || Packet == nullptr) {
    return;
  }
  // A provisional answer that the server marks as "pre" is not the call's first answer.
  const std::string_view text = Packet->text.View();
  if (text.substr(0, siphead::HeadEnd(text) + 2).find("\r\nX-TType: pre\r\n") !=
      std::string_view::npos) {
    return;
  }
  const uint32_t seconds = (GetTick() - t->InviteTick) / 1000;
  if (seconds < kSetupLimitSeconds) {
    const int maxSetup = Cfg().maxsetuptime;
    if ((maxSetup > 0 && seconds > static_cast<uint32_t>(maxSetup)) ||
        (maxSetup <= 0 && seconds > 8)) {
      StringEx line("EVENT, WARN call setup time (first answer ");
      line += tag;
      line += ") is ";
      line += UIntToStringEx(seconds);
      line += " sec";
      Log(4, line, kSiteSetup);
    }
    t->Upstream->SetupSecondsSum += seconds;
    t->Upstream->SetupCount++;
  }
  t->InviteTick = 0;
}

bool Router::ServerToClient() {
  int step = 0;
  try {
    Config& cfg = Cfg();
    Common& cmn = Cmn();
    ::Packet* packet = Packet;
    if (packet == nullptr) return false;
    StringEx& text = packet->text;
    const ::MessageType type = MessageType;

    step = 1;
    UriTarget = false;
    if (LogOn(7)) {
      Log(7, StringEx("EVENT, processing server to client ") + IntToStringEx(text.Length()),
          kSiteProcessing);
    }
    // head + the source (+ what tail() gives), once per kind, source and minute.
    auto logLimited = [&](const char* head, int site, auto tail) {
      uint32_t skipped = 0;
      if (!LogOn(5) || !MessageLines.Allow(std::string(head) + std::string(packet->ip.View()),
                                           GetTick(), &skipped)) {
        return;
      }
      StringEx line(head);
      line += packet->ip;
      line += tail();
      line += SourceLogLimiter::SkippedText(skipped);
      Log(5, line, site);
    };
    auto withText = [&] { return StringEx(":\r\n ") + text; };

    // Only a configured server may reach the clients: a message whose source is not one is
    // dropped before it can decide anything (alg_kelo, records, destination). An answer that
    // left a server from another port is known by the balancer's Via on top of it.
    Server* source = cfg.FindServer(packet->ip, packet->port, true);
    if (source == nullptr) source = ViaServer;
    if (source == nullptr) source = cfg.FindServer(packet->ip, packet->port, false);
    if (source == nullptr) {
      logLimited("ERROR,no server found from client for ", kSiteNoClient, [] { return StringEx(); });
      return false;
    }

    // The main socket of the running main thread; without one the socket that received it.
    LSocket* sendSocket = packet->socket;
    if (LSocket* s = RunningMainSocket()) sendSocket = s;

    // qen-dst: the client address the server names.
    step = 2;
    DstPort = 0;
    DstAddress = siphead::Value(text.View(), siphead::kQenDst);
    if (!DstAddress.IsEmpty()) {
      DstColon = DstAddress.PosChar(':');
      if (DstColon < 1) {
        DstPort = 5060;
      } else {
        DstAddress.SubStringTo(WorkText[0], DstColon + 1, 9);
        DstPort = WorkText[0].ToInt(5060);
        DstAddress.KeepSub(1, DstColon - 1);
        DstAddress.Trim();
      }
      if (DstPort < 1 || DstPort > kMaxPort || !Common::IsAllowedClientIp(DstAddress)) {
        StringEx line("EVENT,qen-target address is not valid: ");
        line += DstAddress;
        if (DstPort < 1 || DstPort > kMaxPort) {
          line += ":";
          line += IntToStringEx(DstPort);
        }
        Log(5, line, kSiteBadTarget);
        DstPort = 0;
      }

      // Quick path for provisional answers: only qen-dst goes.
      if (DstPort > 0 && type == ::MessageType::TRYING && cfg.alg_insertvia < 1) {
        step = 3;
        if (LogOn(7)) {
          Log(7,
              StringEx("EVENT, client found after quick signaling qen-target ") + DstAddress +
                  ":" + IntToStringEx(DstPort),
              kSiteOther);
        }
        CurServer = source;
        RemoveOwnLinesToClient(text);
        CurTransaction = nullptr;
        if (cfg.strictsetuptime > 0) {
          CallId = siphead::Value(text.View(), siphead::kCallId);
          if (!CallId.IsEmpty()) {
            CurTransaction = Transactions ? Transactions->Find(CallId) : nullptr;
            MeasureSetupTime('a');
          }
        }
        SendAndUpdateCallState(sendSocket, DstAddress, DstPort);
        return true;
      }
    }

    step = 4;
    CallId = siphead::Value(text.View(), siphead::kCallId);
    if (CallId.IsEmpty()) {
      cmn.Errors++;
      logLimited("WARNING,no callid from server ", kSiteNoCallId, withText);
      return false;
    }

    // The first server message with a User-Agent or Server header decides alg_kelo for the
    // whole process.
    step = 5;
    if (cfg.alg_kelo < 0) {
      AgentText = siphead::Value(text.View(), siphead::kUserAgent);
      if (AgentText.IsEmpty()) AgentText = siphead::Value(text.View(), siphead::kServer);
      if (!AgentText.IsEmpty()) cfg.alg_kelo = AgentText.Pos("Kelo") > 0 ? 1 : 0;
    }

    step = 6;
    Sticky = 0;
    LookupServer = nullptr;
    CurTransaction = Transactions ? Transactions->Find(CallId) : nullptr;
    HTransaction* t = CurTransaction;
    if (t != nullptr) {
      step = 7;
      if (LogOn(7)) {
        Log(7, StringEx("EVENT, client found after transaction lookup ") + CallId, kSiteOther);
      }

      // Quick path after a call: only qen-dst goes.
      if (DstPort > 0 && t->State == TransactionState::CallDisconnected &&
          cfg.alg_insertvia < 1 && cfg.alg_insertrr < 1) {
        if (LogOn(7)) {
          Log(7,
              StringEx("EVENT, quick forward post disconnect message to ") + DstAddress + ":" +
                  IntToStringEx(DstPort),
              kSiteOther);
        }
        CurServer = source;
        RemoveOwnLinesToClient(text);
        SendAndUpdateCallState(sendSocket, DstAddress, DstPort);
        return true;
      }

      const int strict = cfg.strictclientaddress;
      if (LogOn(5) && DstPort > 0 && t->State < TransactionState::CallDisconnected &&
          (DstPort != t->ClientPort || DstAddress != t->ClientIp)) {
        StringEx line("EVENT, qen-target (");
        line += DstAddress;
        line += ":";
        line += IntToStringEx(DstPort);
        line += ") doesnt match with existing transaction (";
        line += t->ClientIp;
        line += ":";
        line += IntToStringEx(t->ClientPort);
        line += ") ";
        line += CallId;
        if (strict > 0) {
          line += ". chaning target address to transaction addr.";
        } else if (strict == 0) {
          line += ". chaning transaction address to requested addr.";
        } else {
          line += ". no change.";
        }
        Log(5, line, kSiteOther);
      }

      // Set-up time: with strictsetuptime a final answer counts only inside a window after
      // the INVITE (4 s; with maxsetuptime twice that many seconds, at least 4 s).
      step = 8;
      bool measure = true;
      if (cfg.strictsetuptime >= 1 && type != ::MessageType::TRYING && t->InviteTick != 0) {
        uint32_t window = kSetupWindowMs;
        const int maxSetup = cfg.maxsetuptime;
        if (maxSetup > 0) {
          const uint32_t doubled = static_cast<uint32_t>(maxSetup) * 2000u;
          window = doubled > kSetupLimitSeconds * 1000u ? kSetupLimitSeconds * 1000u : doubled;
          if (window < kSetupWindowMs) window = kSetupWindowMs;
        }
        measure = GetTick() - t->InviteTick < window;
      }
      if (measure) MeasureSetupTime('b');

      if (LookupServer == nullptr) LookupServer = t->Upstream;

      if (strict > 0) {
        if (t->ClientPort > 6 && t->ClientIp.Length() > 3) {
          DstAddress = t->ClientIp;
          DstPort = t->ClientPort;
        }
      } else if (strict == 0) {
        if (DstPort > 6 && DstAddress.Length() > 3) {
          t->ClientIp = DstAddress;
          t->ClientPort = DstPort;
        }
      }
      // A request that names another client than the dialog's goes there, one that the
      // dialog does not own goes nowhere.
      if (DstPort < 1 && !RouteServerRequest(t, *source)) return false;
      // A message of a known dialog goes to the dialog's client whatever the setting: the
      // user records, which clients sharing a user name keep overwriting, choose the client
      // only for a dialog that a server starts.
      if (DstPort < 1 && t->ClientPort > 6 && t->ClientIp.Length() > 3) {
        DstAddress = t->ClientIp;
        DstPort = t->ClientPort;
      }
    }

    // A server's request without a dialog goes to the client its request-URI names; the
    // user records decide only when it names none.
    if (t == nullptr && DstPort < 1 && !RouteServerRequest(nullptr, *source)) return false;

    // An answer topped by the balancer's own Via toward its server goes to the client of the
    // Via below, with or without a record of its transaction (after a reset or a clean-up).
    if (DstPort < 1 && IsAnswerType(type)) {
      const StringEx ownIp = cfg.LocalIpFor(source);
      const siptext::OwnAddress own[] = {{ownIp.View(), cfg.LocalPortFor(source)}};
      std::string_view top;
      if (siphead::TopVia(text.View(), &top) && siptext::OwnViaIndex(top, own) >= 0) {
        TargetAnswerByVia(1);
      }
    }

    // The user lookups, each only while no destination is found.
    step = 9;
    auto takeUser = [this](HUser* user) {
      CurUser = user;
      DstAddress = user->ClientIp;
      DstPort = user->ClientPort;
      if (LookupServer == nullptr) LookupServer = user->Upstream;
    };
    if (DstPort < 1) {
      UserLooked = 1;
      UserName = siphead::Value(text.View(), siphead::kTo);
      if (UserName.IsEmpty()) {
        logLimited("WARNING,no username k from ", kSiteNoUserEmpty, withText);
      } else {
        siptext::CutUserName(UserName);
        if (UserName.IsEmpty()) {
          logLimited("WARNING,no username j from ", kSiteNoUserNormalised, withText);
        } else {
          if (t != nullptr && UserName != t->UserName) {
            // An answer's To is the callee; the dialog may be known by its caller.
            WorkText[1] = siphead::Value(text.View(), siphead::kFrom);
            siptext::CutUserName(WorkText[1]);
            if (!WorkText[1].IsEmpty() && WorkText[1] == t->UserName) UserName = WorkText[1];
          }
          HUser* user = Users ? Users->Find(UserName) : nullptr;
          if (user != nullptr) {
            if (LogOn(6)) {
              Log(6, StringEx("EVENT, client found after username lookup ") + UserName,
                  kSiteOther);
            }
            takeUser(user);
          } else if (LogOn(6)) {
            Log(6, StringEx("EVENT, no client found after username lookup ") + UserName,
                kSiteOther);
          }
        }
      }
    }
    step = 10;
    auto lookUpName2 = [&]() {
      if (UserName2.IsEmpty() || UserName2 == UserName) return;
      HUser* user = Users ? Users->Find(UserName2) : nullptr;
      if (user == nullptr) return;
      Log(6,
          StringEx("EVENT, client found after username2 lookup ") + UserName2 + " from " +
              packet->ip,
          kSiteOther);
      takeUser(user);
    };
    if (DstPort < 1) {
      UserLooked = 1;
      UserName2 = siphead::SpaceSipUser(text.View());
      NormaliseNameB(UserName2);
      lookUpName2();
    }
    step = 11;
    if (DstPort < 1) {
      UserLooked = 1;
      UserName2 = siphead::Value(text.View(), siphead::kContact);
      NormaliseNameB(UserName2);
      lookUpName2();
    }
    step = 12;
    if (DstPort < 1) {
      UserLooked = 1;
      UserName2 = siphead::Value(text.View(), siphead::kFrom);
      if (UserName2.IsEmpty()) {
        logLimited("WARNING,no username_inv d from ", kSiteNoUserEmpty, withText);
      } else {
        siptext::CutUserName(UserName2);
        if (UserName2.IsEmpty()) {
          logLimited("WARNING,no username_inv c from ", kSiteNoUserNormalised, withText);
        } else {
          HUser* user = Users ? Users->Find(UserName2) : nullptr;
          if (user != nullptr) {
            if (LogOn(6)) {
              Log(6, StringEx("EVENT, client found after username_inv a lookup ") + UserName2,
                  kSiteOther);
            }
            takeUser(user);
          } else if (LogOn(6)) {
            Log(6, StringEx("EVENT, no client found after username_inv b lookup ") + UserName2,
                kSiteOther);
          }
        }
      }
    }
    step = 13;
    if (DstPort < 1 && t != nullptr && t->ClientPort > 6 && t->ClientIp.Length() > 3) {
      DstAddress = t->ClientIp;
      DstPort = t->ClientPort;
    }

    if (DstPort < 1) {
      cmn.Errors++;
      if (GetTick() - cmn.StartTick.load() > 5000) {
        logLimited("WARNING,no client found from ", kSiteNoClient, [&] {
          return StringEx(":") + IntToStringEx(packet->port) + " (" + UserName + "/" + UserName2 +
                 "):\r\n " + text;
        });
      }
      return false;
    }

    // The server is the message's source; a record that names another server is moved to it.
    step = 14;
    CurServer = source;
    if (LookupServer != nullptr && LookupServer != CurServer) {
      cmn.Errors++;
      Log(5,
          StringEx("WARNING,server changed from ") + ServerAddress(LookupServer) + " to " +
              ServerAddress(CurServer) + " on " + TypeText(type),
          kSiteNoClient);
    }

    // Load report, at most one step per 30 s.
    step = 15;
    {
      const uint32_t now = GetTick();
      if (now - CurServer->LoadStepTick.load() > kLoadStepMs) {
        WorkText[2] = siphead::Value(text.View(), siphead::kXMsl);
        const int load = WorkText[2].ToInt(-1);
        if (load >= 0) {
          CurServer->LoadStepTick = now;
          CurServer->StepLoad(load);
        }
      }
    }

    // A dialog that the server starts toward a client.
    step = 16;
    if (t == nullptr && (type == ::MessageType::INVITE || type == ::MessageType::REGISTER ||
                         type == ::MessageType::REQUEST)) {
      if (LogOn(6)) {
        StringEx line("EVENT, create new transaction to client ");
        line += DstAddress;
        line += ":";
        line += IntToStringEx(DstPort);
        line += " with callid ";
        line += CallId;
        line += " from server ";
        line += ServerAddress(CurServer);
        line += ":";
        line += IntToStringEx(CurServer->Port);
        line += " (";
        line += IntToStringEx(Transactions->Count());
        line += " ";
        line += UIntToStringEx(cmn.TransactionsMade.load());
        line += ")";
        Log(6, line, kSiteOther);
      }
      cmn.TransactionsMade++;
      bool created = false;
      t = Transactions->FindOrCreate(CallId, &created);
      if (created) {
        t->Upstream = CurServer;
        t->ClientIp = DstAddress;
        t->ClientPort = DstPort;
        t->CallId = CallId;
        EnterCallId(CallId);
      }
      CurTransaction = t;

      step = 17;
      CurIp = ClientIps->Find(DstAddress);
      if (CurIp == nullptr) {
        Log(6, StringEx("EVENT, create new ip to client ") + packet->ip, kSiteOther);
        bool ipCreated = false;
        CurIp = ClientIps->FindOrCreate(DstAddress, &ipCreated);
        if (ipCreated) {
          CurIp->Upstream = CurServer;
          cmn.NewObjects++;
        }
      } else {
        Log(9, StringEx("EVENT, hip found x ") + packet->ip, kSiteOther);
      }

      step = 18;
      if (CurUser == nullptr && UserLooked == 0) {
        if (!UserName.IsEmpty()) {
          CurUser = Users->Find(UserName);
        } else if (!UserName2.IsEmpty()) {
          CurUser = Users->Find(UserName2);
        }
      }
      if (CurUser == nullptr) {
        if (!UserName2.IsEmpty() &&
            (UserName.IsEmpty() ||
             (Common::IsValidIp(UserName) && !Common::IsValidIp(UserName2)))) {
          UserName = UserName2;
        }
        if (UserName.IsEmpty()) {
          UserName = siphead::Value(text.View(), siphead::kTo);
          siptext::CutUserName(UserName);
          if (!UserName.IsEmpty() && UserName != t->UserName) {
            WorkText[1] = siphead::Value(text.View(), siphead::kFrom);
            siptext::CutUserName(WorkText[1]);
            if (!WorkText[1].IsEmpty() && WorkText[1] == t->UserName) UserName = WorkText[1];
          }
        }
        if (!UserName.IsEmpty()) {
          bool userCreated = false;
          CurUser = Users->FindOrCreate(UserName, &userCreated);
          if (userCreated) {
            Log(6, StringEx("EVENT, toclient create new user ") + UserName, kSiteOther);
            CurUser->Upstream = CurServer;
            CurUser->ClientIp = DstAddress;
            CurUser->ClientPort = DstPort;
            cmn.NewObjects++;
          }
        }
      }
      t->UserName = UserName;
    }

    step = 19;
    if (t != nullptr) {
      t->LastUsedTick = GetTick();
      if (t->State < TransactionState::CallDisconnected) {
        if (t->Upstream != CurServer) {
          if (LogOn(5)) {
            if (t->Upstream == nullptr) {
              Log(5,
                  StringEx("EVENT, toclient transaction server changed to ") +
                      ServerAddress(CurServer) + " on " + TypeText(type),
                  kSiteOther);
            } else {
              const bool inCall = t->State == TransactionState::CallSetup ||
                                  t->State == TransactionState::CallConnected;
              StringEx line(inCall ? "WARNING" : "EVENT");
              line += ", toclient transaction server changed from ";
              line += ServerAddress(t->Upstream);
              line += " to ";
              line += ServerAddress(CurServer);
              line += " on ";
              line += TypeText(type);
              Log(inCall ? 3 : 5, line, kSiteOther);
            }
          }
          t->Upstream = CurServer;
        }
        // A request for another client than the dialog's leaves the dialog's client alone.
        if (!UriTarget && (t->ClientPort != DstPort || t->ClientIp != DstAddress)) {
          Log(5,
              StringEx("WARNING, toclient transaction address changed ") + t->ClientIp + ":" +
                  IntToStringEx(t->ClientPort) + " to " + DstAddress + ":" +
                  IntToStringEx(DstPort) + " on " + TypeText(type),
              kSiteOther);
          t->ClientIp = DstAddress;
          t->ClientPort = DstPort;
        }
      }
    }

    step = 20;
    if (HUser* user = CurUser) {
      user->LastUsedTick = GetTick();
      if (user->Upstream != CurServer) {
        Log(5, "WARNING, toclient huser server changed", kSiteOther);
        user->Upstream = CurServer;
      }
      // A request sent to the address its request-URI names does not move the user's record.
      if (!UriTarget && (user->ClientPort != DstPort || user->ClientIp != DstAddress)) {
        const bool addressChanged = user->ClientIp != DstAddress;
        // Clients that share a user name move its record with every message: one line per
        // user and minute.
        uint32_t skipped = 0;
        if (LogOn(5) && MessageLines.Allow("toclient huser address " + std::string(UserName.View()),
                                           GetTick(), &skipped)) {
          StringEx line(addressChanged ? "EVENT, WARN toclient huser " : "EVENT, toclient huser ");
          line += UserName;
          line += " address changed from ";
          line += user->ClientIp;
          line += ":";
          line += IntToStringEx(user->ClientPort);
          line += " to ";
          line += DstAddress;
          line += ":";
          line += IntToStringEx(DstPort);
          line += " on ";
          line += TypeText(type);
          line += SourceLogLimiter::SkippedText(skipped);
          Log(5, line, kSiteOther);
        }
        user->ClientIp = DstAddress;
        user->ClientPort = DstPort;
      }
    }

    step = 21;
    if (!RewriteToClient()) return false;

    step = 22;
    RemoveOwnLinesToClient(text);
    return SendAndUpdateCallState(sendSocket, DstAddress, DstPort);
  } catch (const std::exception& e) {
    LogException(1161, 1717, step, &e);
  } catch (...) {
    LogException(1161, 1717, step, nullptr);
  }
  return false;
}
