#include "router/HTransaction.h"

#include <atomic>
#include <string>
#include <utility>

#include "foundation/Common.h"
#include "router/ArrivalOrder.h"
#include "router/RecordText.h"
#include "router/SeededHash.h"
#include "router/SipHead.h"

namespace {

// Catch site of the status text's exception line (routertext::LogTextException).
constexpr CatchSite kCatchStatusText{54549, 4032};

std::atomic<uint64_t> requestSerials{0};

}  // namespace

HTransaction::HTransaction() : CreatedTick(GetTick()), LastUsedTick(CreatedTick) {}

HTransaction::~HTransaction() {
  UserName.Init(0);
  CallId.Init(0);
  clientIp_.Init(0);
}

StringEx HTransaction::GetObjInfo(int code) const {
  StringEx s("Transaction ");
  s += clientIp_;
  s += ":";
  s += IntToStringEx(clientPort_);
  s += " ";
  s += IntToStringEx(code);
  return s;
}

StringEx HTransaction::GetStatusText() const {
  StringEx s;
  try {
    s += ServerInitiated ? "serverinitiated" : "clientinitiated";
    s += ", ";
    s += "state: ";
    s += Common::TransactionKindText(static_cast<int>(State));
    s += ", ";
    if (Upstream) {
      s += "server: ";
      s += routertext::ServerText(*Upstream);
    }
    s += ", ";
    s += "client: ";
    s += clientIp_;
    s += ":";
    s += IntToStringEx(clientPort_);
    s += ", ";
    s += "created: ";
    s += Common::ElapsedText(CreatedTick);
    s += ", ";
    if (ConnectedTick != 0) {
      s += "connected: ";
      s += Common::ElapsedText(ConnectedTick);
    }
    s += ", ";
    if (InviteTick != 0) {
      s += "invite: ";
      s += Common::ElapsedText(InviteTick);
    }
    s += ", ";
    s += "messagecount: ";
    s += UIntToStringEx(MessageCount);
    s += ", ";
    s += "lastused: ";
    s += Common::ElapsedText(LastUsedTick);
    s += ", ";
    // Judged as the clean-up judges it (TickPassed), so that a deadline from before the
    // 32-bit wrap reads as passed after it, not as 49 days ahead.
    const uint32_t left = DeleteAfterTick - GetTick();
    if (DeleteAfterTick != 0 && !Common::TickPassed(DeleteAfterTick) && left != 0) {
      s += ", ";
      s += "delafter: ";
      s += Common::DurationText(left);
    }
  } catch (const std::exception& e) {
    routertext::LogTextException(kCatchStatusText, &e, GetObjInfo(9999), GetObjInfo(9998));
  } catch (...) {
    routertext::LogTextException(kCatchStatusText, nullptr, GetObjInfo(9999), GetObjInfo(9998));
  }
  return s;
}

uint64_t HTransaction::NextRequestSerial() {
  for (;;) {
    const uint64_t serial = requestSerials.fetch_add(1, std::memory_order_relaxed) + 1;
    if (static_cast<uint32_t>(serial) > 1) return serial;
  }
}

uint64_t HTransaction::Request::Serial() const {
  if (serialLow_ <= 1) return serialLow_;
  // The latest order given out is this one's or later, by less than 2^32.
  const uint64_t latest = requestSerials.load(std::memory_order_relaxed);
  return latest - static_cast<uint32_t>(static_cast<uint32_t>(latest) - serialLow_);
}

uint64_t HTransaction::TailKey(std::string_view tail) {
  const uint64_t key = SeededHash64(tail);
  return key != 0 ? key : 1;
}

uint64_t HTransaction::DialogKeyOf(std::string_view message) {
  siphead::Head head;
  head.Build(message);
  return DialogKeyOf(head);
}

uint64_t HTransaction::DialogKeyOf(const siphead::Head& head) {
  std::string_view from;
  std::string_view to;
  if (!head.FromTag(&from) || !head.ToTag(&to)) {
    return 0;
  }
  return DialogKeyOfTags(from, to);
}

uint64_t HTransaction::DialogKeyOfTags(std::string_view from, std::string_view to) {
  if (from.empty() || to.empty()) return 0;
  if (to < from) std::swap(from, to);
  std::string pair;
  pair.reserve(from.size() + to.size() + 1);
  pair.append(from).append(1, '\n').append(to);
  const uint64_t key = SeededHash64(pair);
  return key != 0 ? key : 1;
}

uint64_t HTransaction::RequestKey(std::string_view tail, const std::string_view* cancelVia) {
  if (tail.empty()) return 0;
  if (cancelVia == nullptr) return TailKey(tail);
  siphead::Via via;
  std::string text(tail);
  text += '\n';
  if (siphead::ParseVia(*cancelVia, &via)) {
    text.append(via.host).append(1, ':').append(std::to_string(via.port));
  }
  // Any fixed mask: a CANCEL's key stays apart from the tails' keys.
  constexpr uint64_t kCancelMask = 0x9E3779B97F4A7C15ull;
  const uint64_t key = TailKey(text) ^ kCancelMask;
  return key != 0 ? key : 1;
}

const HTransaction::Request* HTransaction::FindRequest(std::string_view tail) const {
  return FindRequestByKey(RequestKey(tail));
}

const HTransaction::Request* HTransaction::FindRequestByKey(uint64_t key) const {
  if (key == 0) return nullptr;
  for (const Request& r : Requests) {
    if (r.TailKey == key) return &r;
  }
  return nullptr;
}

HTransaction::Request* HTransaction::NoteRequest(uint64_t key, std::string_view ip, int port,
                                                 bool invite) {
  if (key == 0) return nullptr;
  for (Request& r : Requests) {
    if (r.TailKey == key) return &r;
  }
  // The source's own requests: its oldest that is not an INVITE (an INVITE's answers come
  // longest), else its oldest, makes room for its next one.
  size_t own = 0;
  auto oldest = Requests.end();
  for (auto it = Requests.begin(); it != Requests.end(); ++it) {
    if (it->Port != port || it->Ip != ip) continue;
    ++own;
    if (oldest == Requests.end() || (oldest->Invite && !it->Invite)) oldest = it;
  }
  if (own >= kRequests) {
    Requests.erase(oldest);
  } else if (Requests.size() >= kRequestsInAll) {
    return nullptr;
  }
  // A call notes two requests (its INVITE and its BYE): room for both at once.
  if (Requests.empty()) Requests.reserve(2);
  Request& r = Requests.emplace_back();
  r.TailKey = key;
  r.Ip = ip;
  r.Port = static_cast<uint16_t>(port);
  r.Invite = invite;
  r.SetSerial(NextRequestSerial());
  return &r;
}

bool HTransaction::TakeFirstClient(std::string_view ip, int port, std::string_view fromTag,
                                   bool registers) {
  if (clientPort_ != 0 || !clientIp_.IsEmpty()) return false;
  clientIp_ = ip;
  clientPort_ = port;
  clientTag_ = fromTag;
  madeByFirstLeg_ = true;
  madeByRegister_ = registers;
  return true;
}

bool HTransaction::LearnClientTag(std::string_view tag) {
  if (!clientTag_.IsEmpty() || tag.empty()) return false;
  clientTag_ = tag;
  return true;
}

bool HTransaction::LearnDialog(uint64_t key) {
  if (dialogKey_ != 0 || key == 0) return false;
  dialogKey_ = key;
  return true;
}

void HTransaction::BeginOtherLeg(std::string_view ip, int port, std::string_view fromTag,
                                 std::string_view user) {
  if (!otherLeg_) otherLeg_ = std::make_unique<Leg>();
  Leg& leg = *otherLeg_;
  leg.Ip = ip;
  leg.Port = port;
  leg.FromTag = fromTag;
  leg.User = user;
  leg.UserIp = user.empty() ? std::string_view() : ip;
  leg.UserPort = user.empty() ? 0 : port;
}

bool HTransaction::IsFirstLegUser(std::string_view user) const {
  if (!madeByFirstLeg_) return false;
  // A registration whose user was not read (no user names taken) is its REGISTER's own.
  if (UserName.IsEmpty()) return State == TransactionState::Register;
  return UserName.View() == user;
}

bool HTransaction::MoveFirst(std::string_view ip, int port, StringEx* oldIp, int* oldPort) {
  if (port == clientPort_ && clientIp_.View() == ip) return false;
  if (oldIp != nullptr) *oldIp = clientIp_;
  if (oldPort != nullptr) *oldPort = clientPort_;
  clientIp_ = ip;
  clientPort_ = port;
  return true;
}

bool HTransaction::MoveOther(Leg& leg, std::string_view ip, int port, StringEx* oldIp,
                             int* oldPort) {
  if (port == leg.Port && leg.Ip.View() == ip) return false;
  if (oldIp != nullptr) *oldIp = leg.Ip;
  if (oldPort != nullptr) *oldPort = leg.Port;
  leg.Ip = ip;
  leg.Port = port;
  return true;
}

HTransaction::Moved HTransaction::MoveClient(const ClientMove& why, StringEx* oldIp,
                                             int* oldPort) {
  if (why.port <= 0 || why.ip.empty()) return Moved::None;
  Leg* other = otherLeg_.get();
  switch (why.by) {
    case ClientMove::By::ServerNamed:
      return MoveFirst(why.ip, why.port, oldIp, oldPort) ? Moved::First : Moved::None;
    case ClientMove::By::FirstUserAccepted:
      // Never onto the second leg's client, and only with the order known on both sides.
      if (why.serial == 0 || clientSerial_ == 0 || why.serial <= clientSerial_ ||
          State >= TransactionState::CallDisconnected || UserName.IsEmpty() ||
          !IsFirstLegUser(why.registerUser) ||
          (other != nullptr && why.port == other->Port && other->Ip.View() == why.ip)) {
        return Moved::None;
      }
      clientSerial_ = why.serial;
      return MoveFirst(why.ip, why.port, oldIp, oldPort) ? Moved::First : Moved::None;
    case ClientMove::By::UserAccepted: {
      // Only a new acceptance of the second leg's own user, elsewhere than the leg's side
      // saw it last; never onto the first leg's client.
      if (other == nullptr || other->User.IsEmpty() || other->User.View() != why.registerUser ||
          (why.port == other->UserPort && other->UserIp.View() == why.ip) ||
          !ComesAfter(&other->Serial, why.serial)) {
        return Moved::None;
      }
      other->UserIp = why.ip;
      other->UserPort = why.port;
      if (why.port == clientPort_ && clientIp_.View() == why.ip) return Moved::None;
      return MoveOther(*other, why.ip, why.port, oldIp, oldPort) ? Moved::Other : Moved::None;
    }
    case ClientMove::By::AcceptedRequest:
      break;
  }
  // Ports up to 7 are no client's; an ended call's legs stay where they ended.
  if (why.port <= 7 || State >= TransactionState::CallDisconnected) return Moved::None;
  if (!why.registerUser.empty()) {
    // A REGISTER moves its own user's legs only, and names no owner of a record that has
    // none (made by a request of a dialog after a reset): its REGISTER would have made it.
    if (clientPort_ != 0 && IsFirstLegUser(why.registerUser) &&
        ComesAfter(&clientSerial_, why.serial)) {
      return MoveFirst(why.ip, why.port, oldIp, oldPort) ? Moved::First : Moved::None;
    }
    return Moved::None;
  }
  // A record made by a REGISTER with the Call-ID (a registration, or a stranger's after a
  // reset) makes no dialog: the first request of a dialog that the server accepts (of the
  // dialog a server named there, if any) takes it. Once a server's request began a second
  // leg there, only the side that leg's dialog names (its From tag) takes the first.
  const bool registration =
      madeByRegister_ && why.dialogKey != 0 && (dialogKey_ == 0 || why.dialogKey == dialogKey_) &&
      (other == nullptr || (!other->FromTag.IsEmpty() && why.fromTag == other->FromTag.View()));
  if (clientPort_ == 0 || registration) {
    // No owner yet (a request of the dialog made the record after its records went): the
    // first request of the dialog that the server accepts names the leg and its client.
    if (why.dialogKey == 0 || (dialogKey_ != 0 && why.dialogKey != dialogKey_)) {
      return Moved::None;
    }
    // The record's user is that leg's only when the registrant itself makes the dialog.
    madeByFirstLeg_ = registration && why.port == clientPort_ && clientIp_.View() == why.ip;
    madeByRegister_ = false;
    dialogKey_ = why.dialogKey;
    clientTag_ = why.fromTag;
    clientSerial_ = why.serial;
    return MoveFirst(why.ip, why.port, oldIp, oldPort) ? Moved::First : Moved::None;
  }
  // A request of the dialog: the leg whose side sent it.
  if (dialogKey_ == 0 || why.dialogKey != dialogKey_) return Moved::None;
  // The other side of a dialog of one leg (the record knows the first leg's own tag) never
  // takes the first leg: its accepted request begins the second leg at its source.
  if (other == nullptr && !clientTag_.IsEmpty() && why.fromTag != clientTag_.View()) {
    if (oldIp != nullptr) oldIp->Clear();
    if (oldPort != nullptr) *oldPort = 0;
    BeginOtherLeg(why.ip, why.port, clientTag_.View(), std::string_view());
    otherLeg_->Serial = why.serial;
    return Moved::Other;
  }
  if (other == nullptr || why.fromTag == other->FromTag.View()) {
    if (!ComesAfter(&clientSerial_, why.serial)) return Moved::None;
    return MoveFirst(why.ip, why.port, oldIp, oldPort) ? Moved::First : Moved::None;
  }
  // The second leg's own request answers the caller's side: its tags are its own and the
  // caller's side's (a dialog of other tags that a reset let name the record is not the leg's).
  if (DialogKeyOfTags(why.fromTag, other->FromTag.View()) != why.dialogKey) return Moved::None;
  if (!ComesAfter(&other->Serial, why.serial)) return Moved::None;
  return MoveOther(*other, why.ip, why.port, oldIp, oldPort) ? Moved::Other : Moved::None;
}

void HTransaction::NoteRequestAt(std::string_view ip, int port, uint64_t serial) {
  if (port == clientPort_ && clientIp_.View() == ip) ComesAfter(&clientSerial_, serial);
  Leg* other = otherLeg_.get();
  if (other != nullptr && port == other->Port && other->Ip.View() == ip) {
    ComesAfter(&other->Serial, serial);
  }
}
