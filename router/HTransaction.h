// HTransaction: a router's record of one transaction or call, keyed by Call-ID in the router's
// Transactions table. Public: routing steps, clean-up and the admin console's lists.
//
// Threads: belongs to its router's thread; other threads read or change it only while holding
// that router's RouterTables::Mutex. Owned by the table that holds it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/StringEx.h"
#include "router/RecordQuota.h"
#include "router/RouterTypes.h"

namespace siphead {
class Head;
}

class Server;

class HTransaction {
 public:
  // Start values; CreatedTick and LastUsedTick are the current tick.
  HTransaction();
  ~HTransaction();
  HTransaction(const HTransaction&) = delete;
  HTransaction& operator=(const HTransaction&) = delete;

  // One line for "transactionlist" (items separated by ", ", empty items kept).
  StringEx GetStatusText() const;
  // "Transaction <ClientIp>:<ClientPort> <code>"
  StringEx GetObjInfo(int code) const;

  StringEx CallId;    // the Call-ID; equal to the record's key
  StringEx UserName;  // user name of the dialog
  Server* Upstream = nullptr;  // the dialog's upstream server; not owned (Config owns it)
  TransactionState State = TransactionState::Newunknown;
  uint32_t CreatedTick;          // when the record was made
  uint32_t InviteTick = 0;       // the current call's INVITE; 0 once its set-up time is measured
  uint32_t ConnectedTick = 0;    // when the call was answered
  uint32_t LastUsedTick;         // last message of the dialog
  uint32_t MessageCount = 0;     // messages routed in the dialog
  uint32_t DeleteAfterTick = 0;  // clean-up deadline; 0 none
  // The other end's last provisional answer above 100 to the call's INVITE (the call rings);
  // 0 none. A ringing call keeps its records until its INVITE's time-out, whatever the memory.
  uint32_t RingingTick = 0;
  uint8_t ServerInitiated = 1;   // the call was started by an INVITE from a server
  // A server sent a request of this Call-ID to another client than the record's: the Call-ID
  // passes the balancer as two legs (or two clients share it).
  uint8_t SharedCallId = 0;
  // Made by a client's request and not accepted by a server yet: charged to that client's
  // address (RecordQuota), given back at the acceptance or when the record goes.
  QuotaCharge Charge;

  // The second leg of a Call-ID that passes the balancer twice (a registrar that sends the
  // record's client's call on to its callee through the balancer): the callee's address, and
  // the From tag of the requests of the caller's side, which go there when their
  // request-URI names no client (a contact behind NAT). None for a dialog of one leg.
  struct Leg {
    StringEx Ip;
    int Port = 0;
    StringEx FromTag;
    // The callee's user: the leg follows where that user is accepted anew (a new NAT binding
    // that the registrar took). Empty: only the leg's own accepted requests move it.
    StringEx User;
    // Where User was accepted when the leg began or last followed it: a later acceptance
    // elsewhere moves the leg, an older one does not take back what the leg's own requests
    // moved.
    StringEx UserIp;
    int UserPort = 0;
    // The arrival order of the request that put the leg where it is (Request::Serial; 0
    // unknown).
    uint64_t Serial = 0;
  };

  // Where the legs are delivered. They change only through the operations below: a record
  // gets its first client once, a second leg begins with a server's request to another
  // client, and a leg moves only by MoveClient, whose rule is the only one there is.
  const StringEx& ClientIp() const { return clientIp_; }  // the first leg's client
  int ClientPort() const { return clientPort_; }
  const Leg* OtherLeg() const { return otherLeg_.get(); }
  // The dialog of the call, by its two tags (DialogKeyOf); 0 until the server's 2xx to the
  // first leg's own request (or the server's ACK) names it.
  uint64_t DialogKey() const { return dialogKey_; }

  // Whether no dialog owns the record yet: a request of a dialog made it after a reset (it has
  // no client), or a REGISTER did (a registration, or a stranger's after a reset). The first
  // request of a dialog that the server accepts names its leg (MoveClient).
  bool AwaitsDialogOwner() const { return clientPort_ == 0 || madeByRegister_; }

  // The first leg's own From tag: that of the client's request that made the leg; empty when
  // a server's request made it. A server's request of the dialog is the first leg's only when
  // its To tag is this one (IsFirstLegSide).
  const StringEx& ClientTag() const { return clientTag_; }
  // Whether a server's request whose To tag is toTag may go to the first leg: always, unless
  // the first leg's own tag is known and is another (the request is for the other side).
  bool IsFirstLegSide(std::string_view toTag) const {
    return clientTag_.IsEmpty() || toTag.empty() || clientTag_.View() == toTag;
  }

  // The first leg's own tag once the leg shows it (its client's 2xx to the server's INVITE
  // that made the leg): once, when the record has none.
  bool LearnClientTag(std::string_view tag);
  // The client that makes the record: the source of its first request (fromTag its From tag),
  // or where a server's request that makes it goes (no tag). False (nothing changes) when the
  // record has a client already.
  // registers: that request is a REGISTER (the record is a registration's, no dialog's).
  bool TakeFirstClient(std::string_view ip, int port, std::string_view fromTag = {},
                       bool registers = false);
  // The dialog's key, from the server's message that names it; once (false when it is known
  // or key is 0).
  bool LearnDialog(uint64_t key);
  // A second leg of the Call-ID begins: a server's request that begins something goes to
  // ip:port; fromTag is its From tag (the caller's side), user the callee's user (may be
  // empty) and ip:port where that user is accepted now. A leg begun before is replaced.
  void BeginOtherLeg(std::string_view ip, int port, std::string_view fromTag,
                     std::string_view user);

  // Why a leg's client would move, and the evidence.
  struct ClientMove {
    enum class By : uint8_t {
      // The server accepted (2xx) a client's request from ip:port. dialogKey and fromTag are
      // the 2xx's (the request's dialog and side); registerUser is the To user of a REGISTER,
      // empty for any other request.
      AcceptedRequest,
      // The server names the dialog's client (its qen-dst line).
      ServerNamed,
      // The second leg's user (registerUser) registered at ip:port after what placed the leg
      // (serial): the leg follows it.
      UserAccepted,
      // The first leg's user registered at ip:port after what placed the leg (serial): the
      // leg follows it.
      FirstUserAccepted,
    };
    By by = By::AcceptedRequest;
    std::string_view ip;
    int port = 0;
    uint64_t dialogKey = 0;
    std::string_view fromTag;
    std::string_view registerUser;
    // The arrival order of the accepted request (Request::Serial), or of the one that placed
    // the user (UserAccepted); 0 unknown. A leg does not go back to where a request that came
    // before the one that moved it was sent from, however late the server accepts it.
    uint64_t serial = 0;
  };
  enum class Moved : uint8_t { None, First, Other };
  // The one rule of where a leg is delivered. A leg's client moves only for a request of that
  // leg that the server accepts: one of the dialog (its tags) and of its side (with a second
  // leg, the first leg's requests carry the From tag that the second leg's requests from the
  // server carry, the second leg's the other one), or a REGISTER whose To user is the leg's
  // user; whether or not the Call-ID has a second leg. Nothing else that carries the Call-ID
  // moves it. The server may name the first leg's client (ServerNamed), and a second leg
  // follows its user's acceptance elsewhere. Which leg moved, if any; the old address in
  // *oldIp, *oldPort (optional) for the log.
  Moved MoveClient(const ClientMove& why, StringEx* oldIp = nullptr, int* oldPort = nullptr);
  // A request of order serial came from ip:port, where a leg is (or the server accepted one
  // from there): what the client sent before it, accepted later from elsewhere, does not
  // move the leg.
  void NoteRequestAt(std::string_view ip, int port, uint64_t serial);

  // A client request of this Call-ID: where it came from, by its branch tail (the tail that
  // the balancer's own Via toward the server carries), and the user records it named. Its
  // answers go to that source whoever used the Call-ID since; a 2xx to a REGISTER or to a
  // request that makes a dialog takes the users' delivery address there. Where the balancer's
  // own Via carries the request's way back (BranchSeal), the answer's source does not depend
  // on this record; the record still names the request's users.
  struct Request {
    uint64_t TailKey = 0;  // RequestKey of its branch tail
    std::string Ip;        // an IPv4 text fits the string's own room: no allocation per call
    uint16_t Port = 0;
    bool Invite = false;
    bool Register = false;  // a REGISTER: User is the address of record it binds

   private:
    uint32_t serialLow_ = 0;  // Serial()'s low 32 bits, beside the small fields

   public:
    std::string User;
    std::string User2;

    // When it came, among all the client requests of the process (NextRequestSerial): which
    // of two accepted requests the client sent last. 0: unknown; 1: before any request a
    // record noted. Kept in 32 bits (a request waits for its answers far less than 2^32
    // requests of the process), so that the order costs a request record no room.
    uint64_t Serial() const;
    void SetSerial(uint64_t serial) { serialLow_ = static_cast<uint32_t>(serial); }
  };
  // The next arrival order number; never 0 or 1, nor one whose low 32 bits are. Any thread.
  static uint64_t NextRequestSerial();
  // Requests kept per source, and in all.
  static constexpr size_t kRequests = 8;
  static constexpr size_t kRequestsInAll = 32;
  // What a branch tail is kept and found by: a hash seeded at random per process, so that
  // nobody outside can pick a tail that stands for another's.
  static uint64_t TailKey(std::string_view tail);
  // The key of a request by its branch tail. A CANCEL carries its INVITE's branch: its key is
  // its own, by the tail and the sent-by of its Via (cancelVia, the top Via value of the
  // CANCEL or of its answer), so that whoever sends one is answered at its own source, not at
  // the INVITE's. Null cancelVia: not a CANCEL.
  static uint64_t RequestKey(std::string_view tail, const std::string_view* cancelVia = nullptr);
  // The dialog key of a message's From and To tags, in either order (a request of either
  // end, or an answer, gives the same), hashed as TailKey is; 0 when it lacks either tag.
  // From the index of its head, or from its text.
  static uint64_t DialogKeyOf(const siphead::Head& head);
  static uint64_t DialogKeyOf(std::string_view message);
  // The same of two tags; 0 when either is empty.
  static uint64_t DialogKeyOfTags(std::string_view from, std::string_view to);
  // The request of a tail; a tail seen before keeps its first source (a retransmission comes
  // from it, and nobody else takes its answers by reusing it). Each source keeps up to
  // kRequests: a further one takes the place of its own oldest (one that is not an INVITE
  // first), so that the requests of one end never push out the other's. Beyond kRequestsInAll
  // a source that has none here is not noted: no source pushes out another's requests.
  // Null when there is none, the tail is empty or the request was not noted.
  // By the tail (FindRequest) or by RequestKey (FindRequestByKey); 0 finds none.
  const Request* FindRequest(std::string_view tail) const;
  const Request* FindRequestByKey(uint64_t key) const;
  Request* NoteRequest(uint64_t key, std::string_view ip, int port, bool invite);
  Request* NoteRequest(std::string_view tail, std::string_view ip, int port, bool invite) {
    return NoteRequest(RequestKey(tail), ip, port, invite);
  }
  std::vector<Request> Requests;

 private:
  bool IsFirstLegUser(std::string_view user) const;
  // Each leg to ip:port: false when it is there already; the old address in *oldIp, *oldPort.
  bool MoveFirst(std::string_view ip, int port, StringEx* oldIp, int* oldPort);
  static bool MoveOther(Leg& leg, std::string_view ip, int port, StringEx* oldIp, int* oldPort);

  StringEx clientIp_;  // IP text of the first leg's client
  int clientPort_ = 0;
  // The record was made with its first client (TakeFirstClient), so UserName is that leg's
  // user. A record made without one (a request of a dialog after a reset: anyone can send
  // one) took UserName from whoever sent it, and no user's REGISTER moves its leg.
  bool madeByFirstLeg_ = false;
  // A REGISTER made it: until a dialog names the record, the first request of a dialog that
  // the server accepts takes it.
  bool madeByRegister_ = false;
  StringEx clientTag_;  // the first leg's own From tag, when a client's request made it
  uint64_t dialogKey_ = 0;
  uint64_t clientSerial_ = 0;  // the first leg's, as Leg::Serial
  std::unique_ptr<Leg> otherLeg_;
};
