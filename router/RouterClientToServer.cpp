// Client-to-server routing on the router thread: the Call-ID and the self-check, the eight
// lookups that find an existing binding, keep-or-choose, the records that bind the dialog,
// the client address and the users to the server, the firewall step, the record updates,
// the header rewriting and the hand-off to the send step.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "config/Config.h"
#include "config/Server.h"
#include "foundation/Common.h"
#include "foundation/SourceLogLimiter.h"
#include "router/Router.h"
#include "router/SipHead.h"
#include "router/SipText.h"
#include "router/SipUri.h"

namespace {

// Object-part codes of the log sites of this file.
constexpr int kSiteProcessing = 14552;
constexpr int kSiteNoCallIdWarn = 13393;
constexpr int kSiteNoCallId = 1393;
constexpr int kSiteSelfCheck = 133393;
constexpr int kSiteIpRouteOff = 20550;
constexpr int kSiteIpRouteOn = 20551;
constexpr int kSiteDrop = 17000;
constexpr int kSiteNoNameAfterCut = 1394;
constexpr int kSiteNoName = 1395;
constexpr int kSiteKeepChoose = 1396;
constexpr int kSiteRecords = 2001;
// Tag of the server object texts in the "changed" lines.
constexpr int kServerTag = 2001;

// The fixed Call-ID of the main thread's self-check REGISTER.
constexpr const char* kSelfCheckCallId = "D14C6A696415AA8FF088D11111111";

bool LogOn(int level) { return Cfg().loglevel >= level; }

// Lines about a client's message that the client can repeat with every datagram: one per
// kind, address and minute, with the count of those not written.
SourceLogLimiter MessageLines;

bool IsRequestForSticky(MessageType t) {
  return t == MessageType::INVITE || t == MessageType::REGISTER || t == MessageType::REQUEST;
}

// A dialog-starting request: INVITE, REGISTER, BYE, CANCEL or another request (not ACK).
bool IsNamedRequest(MessageType t) {
  return t == MessageType::INVITE || t == MessageType::REGISTER || t == MessageType::BYE ||
         t == MessageType::CANCEL || t == MessageType::REQUEST;
}

bool InCall(const HTransaction* t) {
  return t && static_cast<int>(t->State) >= static_cast<int>(TransactionState::CallSetup);
}

int StickyBy(const Server* s) { return s && s->CanKeepTransaction > 0 ? 1 : 0; }

void ReadFrom(StringEx& out, const StringEx& text) {
  out = siphead::Value(text.View(), siphead::kFrom);
}

void ReadContact(StringEx& out, const StringEx& text) {
  out = siphead::Value(text.View(), siphead::kContact);
}

void ReadTo(StringEx& out, const StringEx& text) { out = siphead::Value(text.View(), siphead::kTo); }

// "<ip>:<port> <status> <keep>" of a server, for the "server found" lines.
StringEx ServerFoundText(const Server& s) {
  StringEx t(s.Address.Get());
  t += ":";
  t += IntToStringEx(s.Port);
  t += " ";
  t += Common::ServerStatusText(s.ServerStatus);
  t += " ";
  t += Common::KeepTransText(s.CanKeepTransaction);
  return t;
}

StringEx ServerText(const Server* s) { return s ? s->ObjInfo(kServerTag) : StringEx("NULL"); }

bool BlockedUser(const StringEx& user) {
  ConfigList::Snapshot list = Cfg().BlockUserList.Get();
  if (!list || list->IsEmpty()) return false;
  int index = 0;
  return list->Find(user, index);
}

// The entry of a fixed-route list that names `key`: its position, or -1.
int FindFixed(const ConfigList::Snapshot& list, const StringEx& key) {
  if (!list || key.IsEmpty()) return -1;
  int index = 0;
  return list->Find(key, index) ? index : -1;
}

// The longest entry of the prefix list that `called` begins with (case-sensitive): its
// position, or -1.
int FindLongestPrefix(const ConfigList::Snapshot& list, const StringEx& called) {
  if (!list) return -1;
  int best = -1;
  int bestLength = 0;
  for (int i = 0; i < list->Count(); ++i) {
    const StringEx& prefix = list->Strings(i);
    const int n = prefix.Length();
    if (n == 0 || n > called.Length() || n <= bestLength) continue;
    if (called.View().substr(0, static_cast<size_t>(n)) == prefix.View()) {
      best = i;
      bestLength = n;
    }
  }
  return best;
}

// Whether host:port is the balancer itself: its address toward the clients or toward a server.
bool NamesBalancer(const Config& cfg, std::string_view host, int port) {
  const StringEx h(host);
  for (int i = -1;; ++i) {
    const Server* s = i < 0 ? nullptr : cfg.ServerAt(i);
    if (i >= 0 && s == nullptr) return false;
    if (cfg.LocalPortFor(s) != port) continue;
    if (h == cfg.LocalIpFor(s) || h == cfg.LocalHostFor(s) || Common::IsOwnAddress(h)) return true;
  }
}

// The configured server that a request of a dialog names as its next hop: the first Route
// entry that is not the balancer's own, else the request-URI. Null when neither names a
// configured server (address and port).
Server* DialogTargetServer(const Config& cfg, const StringEx& text) {
  std::string_view host;
  int port = 0;
  for (const std::string_view route : siptext::RouteValues(text.View())) {
    if (!sipuri::HostPort(route, &host, &port)) break;
    if (NamesBalancer(cfg, host, port)) continue;
    if (Server* s = cfg.FindServer(StringEx(host), port, true)) return s;
    break;
  }
  if (!sipuri::HostPort(siphead::RequestUri(text.View()), &host, &port)) return nullptr;
  return cfg.FindServer(StringEx(host), port, true);
}

}  // namespace

bool Router::ClientToServer() {
  int op = 0;
  try {
    ::Packet* packet = Packet;
    if (!packet) return false;
    Config& cfg = Cfg();
    Common& cmn = Cmn();
    StringEx& text = packet->text;
    const StringEx& ip = packet->ip;
    const int length = text.Length();
    if (length < 10) return false;
    if (LogOn(7)) {
      Log(7, StringEx("EVENT, processing client to server ") + IntToStringEx(length),
          kSiteProcessing);
    }

    // "<ip>:\r\n <message>": the tail of the lines that show the whole message.
    auto fromMessage = [&](const char* head) {
      StringEx line(head);
      line += ip;
      line += ":\r\n ";
      line += text;
      return line;
    };
    auto logFromMessage = [&](int level, const char* head, int site) {
      uint32_t skipped = 0;
      if (!LogOn(level) ||
          !MessageLines.Allow(std::string(head) + std::string(ip.View()), GetTick(), &skipped)) {
        return;
      }
      StringEx line = fromMessage(head);
      line += SourceLogLimiter::SkippedText(skipped);
      Log(level, line, site);
    };

    op = 1;
    FoundBy = 0;
    CallId = siphead::Value(text.View(), siphead::kCallId);
    if (CallId.IsEmpty()) {
      if (length > 40) cmn.Errors.fetch_add(1, std::memory_order_relaxed);
      const bool warn = length >= 40;
      const int level = warn ? 3 : 5;
      if (LogOn(level)) {
        StringEx line(warn ? "EVENT,WARN no callid to server from "
                           : "EVENT,no callid to server from ");
        line += ip;
        line += " (";
        line += IntToStringEx(length);
        line += "):\r\n ";
        line += text;
        Log(level, line, warn ? kSiteNoCallIdWarn : kSiteNoCallId);
      }
      return false;
    }

    // The self-check REGISTER of the main thread: noted, never routed. Only our own addresses
    // may send it, or any client could fake the health of the balancer.
    if (CallId == kSelfCheckCallId && Common::IsOwnAddress(ip)) {
      cmn.SelfCheckSeenTick = GetTick();
      if (LogOn(7)) Log(7, "EVENT,qencheck selftest ping processed", kSiteSelfCheck);
      return true;
    }

    op = 2;
    Sticky = 0;
    const int g = cfg.getusernamefrom;

    // A new dialog is not kept by a client-address or user record on a server below the
    // usable priority, nor below a server that has to show whether it answers: the record's
    // server is replaced by a fresh choice. The dialog's own transaction (lookup 1) keeps it.
    // Notes a server found by a lookup.
    auto found = [&](Server* server, int by, int sticky, const char* what, const StringEx& key) {
      if (by != 1 && IsRequestForSticky(MessageType) && !InCall(CurTransaction) &&
          (server->Priority < UsableMinPriority || server->Priority < TrialPriority)) {
        if (LogOn(6)) {
          StringEx line("EVENT, server of ");
          line += what;
          line += " record ";
          line += key;
          line += " is below the usable priority, choosing anew: ";
          line += ServerFoundText(*server);
          Log(6, line, kSiteRecords);
        }
        return;
      }
      CurServer = server;
      FoundBy = by;
      Sticky = sticky;
      if (LogOn(6)) {
        StringEx line("EVENT, server found after ");
        line += what;
        line += " lookup ";
        line += key;
        line += " as ";
        line += ServerFoundText(*server);
        Log(6, line, kSiteRecords);
      }
    };

    // 1: the transaction of the Call-ID.
    CurTransaction = Transactions->Find(CallId);
    const bool knownDialog = CurTransaction != nullptr;
    if (CurTransaction && CurTransaction->Upstream) {
      Server* s = CurTransaction->Upstream;
      const int sticky =
          (InCall(CurTransaction) || !IsRequestForSticky(MessageType)) ? 1 : StickyBy(s);
      StringEx key(CallId);
      key += " from ";
      key += ip;
      found(s, 1, sticky, "transaction", key);
    }

    // A request of a dialog (its To carries a tag) that this router holds no record of, as
    // after a reset or a clean-up: the dialog's server is the one the request names as its
    // next hop. A fresh choice would hand a call in progress to a server that never saw it.
    if (!CurTransaction && IsRequestType(MessageType) && siphead::ToTag(text.View())) {
      if (Server* s = DialogTargetServer(cfg, text)) {
        StringEx key(CallId);
        key += " from ";
        key += ip;
        found(s, 1, 1, "dialog target", key);
      }
    }

    // 2: the client address, with the switch of routing by address.
    op = 3;
    if (Sticky != 1 && cfg.clientiproute >= 6) {
      CurIp = ClientIps->Find(ip);
      IpLooked = 1;
      if (CurIp) {
        if (LogOn(9)) Log(9, StringEx("EVENT, hip found a ") + ip, kSiteRecords);
        if (Server* s = CurIp->Upstream) {
          found(s, 2, StickyBy(s), "client ip", ip);
          if (cfg.clientiproute == 6) {
            if (ip == RunIp) {
              if (++RunCount > 1000) {
                cfg.clientiproute = 1;
                if (LogOn(2)) {
                  Log(2, StringEx("EVENT, turn off routing by ip because all calls from ip ") + ip,
                      kSiteIpRouteOff);
                }
              }
            } else {
              if (!RunIp.IsEmpty()) {
                cfg.clientiproute = 7;
                if (LogOn(2)) {
                  Log(2, StringEx("EVENT, turn on routing by ip because second ip ") + ip,
                      kSiteIpRouteOn);
                }
              }
              RunIp = ip;
              RunCount = 0;
            }
          }
        }
      }
    }

    // 3: the user name.
    op = 4;
    if (Sticky != 1 && g > 0) {
      // Derivation: From (g 1 or 4+) or Contact (g 2, 3); an unreal From gives way to a real
      // Contact (lookup 4 routes by it); ACK and responses fall back to To.
      if (g == 1 || g >= 4) {
        ReadFrom(UserName, text);
      } else {
        ReadContact(UserName, text);
      }
      if (UserName.IsEmpty() || (g >= 4 && !Common::IsRealUserName(UserName, 2))) {
        if (g == 1 || g >= 4) {
          StringEx& contact = WorkText[1];
          ReadContact(contact, text);
          if (Common::IsRealUserName(contact, 3)) UserName.Clear();
        }
      }
      if (UserName.IsEmpty() && !IsNamedRequest(MessageType)) ReadTo(UserName, text);
      if (UserName.IsEmpty()) {
        logFromMessage(5, "WARNING,no username b from ", kSiteNoName);
      } else {
        siptext::CutUserName(UserName);
        if (UserName.IsEmpty()) {
          logFromMessage(5, "WARNING,no username a from ", kSiteNoNameAfterCut);
        } else {
          if (BlockedUser(UserName)) {
            cmn.Blocks.fetch_add(1, std::memory_order_relaxed);
            if (LogOn(8)) {
              Log(8,
                  StringEx("EVENT, packet blocked from ") + ip +
                      " because block_user config: " + UserName,
                  kSiteDrop);
            }
            return false;
          }
          CurUser = Users->Find(UserName);
          UserLooked = 1;
          if (CurUser && CurUser->Upstream) {
            found(CurUser->Upstream, 3, StickyBy(CurUser->Upstream), "username", UserName);
          }
        }
      }
    }

    // 4: the second user name, from Contact.
    op = 5;
    if (Sticky != 1 && g >= 4) {
      ReadContact(UserName2, text);
      if (UserName2.IsEmpty()) {
        if (MessageType == ::MessageType::INVITE || MessageType == ::MessageType::REGISTER) {
          logFromMessage(5, "WARNING,no username2 e from ", kSiteNoName);
        }
      } else {
        siptext::CutUserName(UserName2);
        if (UserName2.IsEmpty()) {
          logFromMessage(5, "WARNING,no username2 w from ", kSiteNoNameAfterCut);
        } else {
          if (BlockedUser(UserName2)) {
            cmn.Blocks.fetch_add(1, std::memory_order_relaxed);
            if (LogOn(8)) {
              Log(8,
                  StringEx("EVENT, packet blocked from ") + ip +
                      " because block_user2 config: " + UserName2,
                  kSiteDrop);
            }
            return false;
          }
          CurUser2 = Users->Find(UserName2);
          User2Looked = 1;
          if (CurUser2 && CurUser2->Upstream) {
            found(CurUser2->Upstream, 4, StickyBy(CurUser2->Upstream), "username2", UserName2);
          }
        }
      }
    }

    // 5: the fixed caller route.
    op = 6;
    if (Sticky != 1) {
      ConfigList::Snapshot hit;
      int p = -1;
      if (ConfigList::Snapshot ips = cfg.FixRouteCallerIpList.Get()) {
        p = FindFixed(ips, ip);
        if (p >= 0) hit = ips;
      }
      if (p < 0) {
        if (ConfigList::Snapshot users = cfg.FixRouteCallerUserList.Get()) {
          if (UserName.IsEmpty()) siptext::CutUserName(UserName2);
          if (!UserName.IsEmpty()) p = FindFixed(users, UserName);
          if (p < 0 && !UserName2.IsEmpty()) p = FindFixed(users, UserName2);
          if (p >= 0) hit = users;
        }
      }
      if (p >= 0) {
        Server* s = cfg.FindServerByIndex(static_cast<int>(hit->IntObject(p)));
        if (s) {
          CurServer = s;
          Sticky = 1;
          FoundBy = 5;
          if (LogOn(6)) {
            Log(6, StringEx("EVENT, server found after fix idx lookup ") + IntToStringEx(p),
                kSiteRecords);
          }
        }
      }
    }

    // 6: the called user (the user of the request line).
    op = 7;
    if (Sticky != 1 && cfg.checkcalledusername > 5 &&
        (MessageType == ::MessageType::INVITE || MessageType == ::MessageType::BYE ||
         MessageType == ::MessageType::CANCEL || MessageType == ::MessageType::REQUEST)) {
      CalledUser = siphead::SpaceSipUser(text.View());
      if (CalledUser.IsEmpty()) {
        if (MessageType == ::MessageType::INVITE && LogOn(7)) {
          Log(7, fromMessage("EVENT,no username3 h from "), kSiteNoName);
        }
      } else {
        siptext::CutUserName(CalledUser);
        if (CalledUser.IsEmpty()) {
          if (LogOn(7)) Log(7, fromMessage("EVENT,no username3 g from "), kSiteNoNameAfterCut);
        } else {
          CurCalledUser = Users->Find(CalledUser);
          if (CurCalledUser && CurCalledUser->Upstream) {
            found(CurCalledUser->Upstream, 6, StickyBy(CurCalledUser->Upstream), "username3",
                  CalledUser);
          }
        }
      }
    }

    // 7: the fixed called route (user list, then the longest matching prefix).
    op = 8;
    if (Sticky != 1) {
      ConfigList::Snapshot users = cfg.FixRouteCalledUserList.Get();
      ConfigList::Snapshot prefixes = cfg.FixRouteCalledPrefixList.Get();
      if (users || prefixes) {
        if (CalledUser.IsEmpty()) {
          ReadTo(CalledUser, text);
          siptext::CutUserName(CalledUser);
        }
        if (!CalledUser.IsEmpty()) {
          ConfigList::Snapshot hit;
          int p = FindFixed(users, CalledUser);
          if (p >= 0) {
            hit = users;
          } else if (prefixes) {
            p = FindLongestPrefix(prefixes, CalledUser);
            if (p >= 0) hit = prefixes;
          }
          if (p >= 0) {
            Server* s = cfg.FindServerByIndex(static_cast<int>(hit->IntObject(p)));
            if (s) {
              CurServer = s;
              Sticky = 1;
              FoundBy = 7;
              if (LogOn(6)) {
                Log(6,
                    StringEx("EVENT, server found after fix idx 2 lookup ") + IntToStringEx(p) +
                        " as " + ServerFoundText(*s),
                    kSiteRecords);
              }
            }
          }
        }
      }
    }

    // 8: the client address, for the lower clientiproute values.
    op = 9;
    if (Sticky != 1 && cfg.clientiproute > 1 && cfg.clientiproute < 6) {
      CurIp = ClientIps->Find(ip);
      IpLooked = 1;
      if (CurIp) {
        if (LogOn(9)) Log(9, StringEx("EVENT, hip found b ") + ip, kSiteRecords);
        if (CurIp->Upstream) found(CurIp->Upstream, 8, StickyBy(CurIp->Upstream), "client ip2", ip);
      }
    }

    // A server removed from the settings only finishes what it has: a message of one of its
    // dialogs stays with it, a new call or registration (whatever record named the server)
    // goes to a listed server.
    if (CurServer && CurServer->Removal != ServerRemoval::Listed) {
      const bool running =
          FoundBy == 1 && CurTransaction &&
          (CurTransaction->State == TransactionState::CallSetup ||
           CurTransaction->State == TransactionState::CallConnected ||
           (MessageType != ::MessageType::INVITE && MessageType != ::MessageType::REGISTER));
      if (!running) {
        CurServer = nullptr;
        Sticky = 0;
        FoundBy = 0;
      }
    }

    // Keep or choose.
    op = 10;
    const bool invite = MessageType == ::MessageType::INVITE;
    if (CurServer && !IsRequestForSticky(MessageType)) {
      if (LogOn(9)) Log(9, "EVENT, using the selected server on nonrequest", kSiteKeepChoose);
    }
    auto keep = [&] {
      if (invite && !InCall(CurTransaction))
        cmn.SrvChooseKept.fetch_add(1, std::memory_order_relaxed);
      if (LogOn(9)) Log(9, "EVENT, using the selected server", kSiteKeepChoose);
    };
    if (CurServer && InCall(CurTransaction)) {
      if (LogOn(9))
        Log(9, "EVENT, using the selected server within cal transaction", kSiteKeepChoose);
    } else if (CurServer && Sticky == 1 && FoundBy != 1 && invite) {
      // A new call on a server that a lookup made sticky: is it still a good home for it?
      const int s = CurServer->WeighedStatus();
      const uint64_t a = CurServer->CurrentCalls;
      const uint64_t t = static_cast<uint32_t>(static_cast<int32_t>(cfg.ccallsperservertreshold));
      const int l = UsableLevel;
      const int lb = cfg.agressivelb;
      const uint32_t rebalance = cmn.RebalanceUntilTick.load(std::memory_order_relaxed);
      const bool again =
          (rebalance != 0 && !Common::TickPassed(rebalance)) ||
          (s <= ServerStatus::Bad && l >= 2) || (s == ServerStatus::Lowest && l >= 4) ||
          (((s == ServerStatus::Lower && l >= 4) || (s == ServerStatus::Lowest && l >= 3)) &&
           (lb > 0 || 2 * a > t)) ||
          lb > 1 || a > t || (lb > 0 && 4 * a > t) || ServerFull(*CurServer);
      if (again) {
        if (LogOn(7)) Log(7, "EVENT, checking new best server on new call", kSiteKeepChoose);
        ChooseServer(true);
      } else {
        keep();
      }
    } else if (CurServer && Sticky == 1) {
      keep();
    } else {
      if (LogOn(9)) Log(9, "EVENT, checking best server", kSiteKeepChoose);
      ChooseServer(false);
    }
    if (!CurServer) {
      cmn.Errors.fetch_add(1, std::memory_order_relaxed);
      logFromMessage(5, "ERROR,no server found from ", kSiteKeepChoose);
      return false;
    }

    // Records.
    op = 11;
    const uint32_t now = GetTick();
    if (!CurTransaction) {
      if (LogOn(6)) {
        StringEx line("EVENT, create new transaction ");
        line += CallId;
        line += " to server ";
        line += CurServer->Address.Get();
        line += ":";
        line += IntToStringEx(CurServer->Port);
        line += " (";
        line += IntToStringEx(Transactions->Count());
        line += " ";
        line += UIntToStringEx(cmn.TransactionsMade.load(std::memory_order_relaxed));
        line += ")";
        Log(6, line, kSiteRecords);
      }
      cmn.TransactionsMade.fetch_add(1, std::memory_order_relaxed);
      auto record = std::make_unique<HTransaction>();
      record->Upstream = CurServer;
      record->ClientIp = ip;
      record->ClientPort = packet->port;
      record->CallId = CallId;
      CurTransaction = Transactions->Set(CallId, record.release());
      EnterCallId(CallId);

      op = 12;
      if (!CurIp) {
        if (!IpLooked) {
          CurIp = ClientIps->Find(ip);
          IpLooked = 1;
          if (CurIp && LogOn(9)) Log(9, StringEx("EVENT, hip found c ") + ip, kSiteRecords);
        }
        if (!CurIp) {
          if (LogOn(6))
            Log(6, StringEx("EVENT, create new ip to server a from ") + ip, kSiteRecords);
          auto hip = std::make_unique<HIP>();
          hip->Upstream = CurServer;
          CurIp = ClientIps->Set(ip, hip.release());
          cmn.NewObjects.fetch_add(1, std::memory_order_relaxed);
        }
      }

      op = 13;
      if (!CurUser && g > 0) {
        if (UserName.IsEmpty()) {
          if (g == 1 || g >= 4) {
            ReadFrom(UserName, text);
          } else {
            ReadContact(UserName, text);
          }
          siptext::CutUserName(UserName);
        }
        if (!UserName.IsEmpty()) {
          if (BlockedUser(UserName)) {
            cmn.Blocks.fetch_add(1, std::memory_order_relaxed);
            if (LogOn(8)) {
              Log(8,
                  StringEx("EVENT, packet blocked from ") + ip +
                      " because block_userb config: " + UserName,
                  kSiteDrop);
            }
            return false;
          }
          if (!UserLooked) {
            CurUser = Users->Find(UserName);
            UserLooked = 1;
          }
          if (!CurUser) {
            if (LogOn(6))
              Log(6, StringEx("EVENT, create new user to server ") + UserName, kSiteRecords);
            auto user = std::make_unique<HUser>();
            user->Upstream = CurServer;
            user->ClientIp = ip;
            user->ClientPort = packet->port;
            CurUser = Users->Set(UserName, user.release());
            cmn.NewObjects.fetch_add(1, std::memory_order_relaxed);
          }
        }
      }

      op = 14;
      if (!CurUser2 && g >= 4) {
        if (UserName2.IsEmpty() && !CalledUser.IsEmpty()) {
          UserName2 = CalledUser;
          User2Looked = 0;
        }
        if (UserName2.IsEmpty()) {
          ReadContact(UserName2, text);
          siptext::CutUserName(UserName2);
        }
        if (!UserName2.IsEmpty() && UserName2 != UserName &&
            (!CurUser || !Common::IsValidIp(UserName2))) {
          if (BlockedUser(UserName2)) {
            cmn.Blocks.fetch_add(1, std::memory_order_relaxed);
            if (LogOn(8)) {
              Log(8,
                  StringEx("EVENT, packet blocked from ") + ip +
                      " because block_userb2 config: " + UserName2,
                  kSiteDrop);
            }
            return false;
          }
          if (!User2Looked) {
            CurUser2 = Users->Find(UserName2);
            User2Looked = 1;
          }
          if (!CurUser2) {
            if (LogOn(6)) {
              Log(6, StringEx("EVENT, create new user2 to server ") + UserName2, kSiteRecords);
            }
            auto user = std::make_unique<HUser>();
            user->Upstream = CurServer;
            user->ClientIp = ip;
            user->ClientPort = packet->port;
            CurUser2 = Users->Set(UserName2, user.release());
            cmn.NewObjects.fetch_add(1, std::memory_order_relaxed);
          }
        }
      }
      CurTransaction->UserName = UserName;
      NoteClient();
    } else if (MessageType == ::MessageType::REGISTER) {
      NoteClient();
    }

    // The client firewall; a block does not stop this message.
    op = 15;
    ClientFirewall();

    // Record updates.
    op = 16;
    const StringEx typeText = Common::SipStateText(static_cast<int>(MessageType));
    if (HTransaction* t = CurTransaction) {
      t->LastUsedTick = now;
      if (static_cast<int>(t->State) < static_cast<int>(TransactionState::CallDisconnected)) {
        if (CurServer != t->Upstream) {
          if (LogOn(5)) {
            const bool inCall = InCall(t);
            StringEx line(!t->Upstream || inCall ? "WARNING" : "EVENT");
            line += ", transaction server changed from ";
            line += ServerText(t->Upstream);
            line += " to ";
            line += ServerText(CurServer);
            line += " on ";
            line += typeText;
            Log(t->Upstream && inCall ? 3 : 5, line, kSiteRecords);
          }
          t->Upstream = CurServer;
        }
        // Either part of the client address may change (a new port after a NAT rebinding,
        // a new address of a mobile client); not once a server has sent this Call-ID to
        // another client too (then both clients' messages carry it).
        if (packet->port > 7 && (packet->port != t->ClientPort || ip != t->ClientIp) &&
            t->SharedCallId == 0) {
          if (LogOn(5)) {
            StringEx line("EVENT, WARN transaction address changed from ");
            line += t->ClientIp;
            line += ":";
            line += IntToStringEx(t->ClientPort);
            line += " to ";
            line += ip;
            line += ":";
            line += IntToStringEx(packet->port);
            line += " on ";
            line += typeText;
            Log(5, line, kSiteRecords);
          }
          t->ClientIp = ip;
          t->ClientPort = packet->port;
        }
      }
    }
    op = 17;
    if (HIP* hip = CurIp) {
      hip->LastUsedTick = now;
      // The address's next dialogs follow its record, so only a new dialog moves it, and
      // never to a server that may be dead (silent, on trial) or has no room (full); the
      // message itself still goes where it was routed. A message of a dialog in progress
      // (a retransmitted INVITE or an ACK of a call on another server) leaves it alone.
      if (CurServer != hip->Upstream && !knownDialog &&
          (hip->Upstream == nullptr || !ShunnedForRecords(*CurServer))) {
        if (LogOn(5)) {
          Log(5,
              StringEx("EVENT, hip server changed from ") + ServerText(hip->Upstream) + " to " +
                  ServerText(CurServer) + " on " + typeText,
              kSiteRecords);
        }
        hip->Upstream = CurServer;
      }
    }
    op = 18;
    auto updateUser = [&](HUser* user, const char* kind, bool logServer, const StringEx* name) {
      user->LastUsedTick = now;
      if (user->Upstream != CurServer) {
        if (logServer && LogOn(5)) {
          Log(5,
              StringEx("EVENT, ") + kind + " server changed from " + ServerText(user->Upstream) +
                  " to " + ServerText(CurServer),
              kSiteRecords);
        }
        user->Upstream = CurServer;
      }
      if (user->ClientPort != packet->port || user->ClientIp != ip) {
        // Clients that share a user name move its record with every message: one line per
        // user and minute.
        uint32_t skipped = 0;
        if (LogOn(5) && MessageLines.Allow(std::string(kind) + " address " +
                                               std::string(name ? name->View() : std::string_view()),
                                           GetTick(), &skipped)) {
          StringEx line("EVENT, ");
          line += kind;
          line += " ";
          if (name) {
            line += *name;
            line += " ";
          }
          line += "address changed from ";
          line += user->ClientIp;
          line += ":";
          line += IntToStringEx(user->ClientPort);
          line += " to ";
          line += ip;
          line += ":";
          line += IntToStringEx(packet->port);
          line += SourceLogLimiter::SkippedText(skipped);
          Log(5, line, kSiteRecords);
        }
        user->ClientIp = ip;
        user->ClientPort = packet->port;
      }
    };
    if (CurUser) {
      updateUser(CurUser, "huser",
                 cfg.checkcalledusername > 0 && cfg.clientiproute < 1 && cfg.agressivelb < 1,
                 &UserName);
    }
    if (CurUser2) updateUser(CurUser2, "huser2", true, nullptr);

    // Rewriting toward the server, then the send step.
    op = 19;
    if (!RewriteToServer()) return false;
    op = 20;
    return SendAndUpdateCallState(CurServer->Socket.load(std::memory_order_acquire),
                                  CurServer->Address.Get(), CurServer->Port);
  } catch (const std::exception& e) {
    LogException(1162, 3016, op, &e);
  } catch (...) {
    LogException(1162, 3016, op, nullptr);
  }
  return false;
}
