// Server: one upstream SIP server of a [server<n>] section of qen.ini: its configured address,
// port, priority and weight, the health figures measured for it, its status level with the
// bad-mark history that drives it, the own Via and Record-Route texts toward it, and its own
// UDP socket (type SRV) with the setup probe and the reset request sent from it.
// Public to every subsystem.
//
// Ownership: Config's server list creates and owns every record (records are never removed
// while the process runs); each record owns its Socket. Routers, usable-server lists and
// router records hold plain pointers and never free them.
//
// Threads: records are shared without a record lock. Every number is a relaxed atomic
// (lost increments between routers are accepted). Every text is a SharedText: a small
// mutex that readers take too, so a text is never rewritten under a reader. Operations say
// on which thread they run.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "foundation/StringEx.h"

class LSocket;

// Status level of a server; stored as a 32-bit int. Higher is better: test with
// "at most" / "at least". Texts: Common::ServerStatusText.
struct ServerStatus {
  enum : int32_t { Disabled = 0, Bad = 1, Lowest = 2, Lower = 3, OK = 4, Best = 5 };
};

// Whether a dialog on this server may stay when a better server exists.
// Texts: Common::KeepTransText.
struct CanKeepTransaction {
  enum : int32_t { No = 0, Maybe = 1, Yes = 2 };
};

// The load the server reports ("x-msl"), followed one step at a time.
// Texts: Common::ServerLoadText.
struct ServerLoad {
  enum : int32_t { Low = 0, Normal = 1, High = 2, VeryHigh = 3, Critical = 4 };
};

// Whether the server's section is still in the settings. A server whose section a reload
// removed takes no new dialog and is not rated; while routers still hold its dialogs
// (Draining) its messages are a server's, afterwards (Gone) they are not.
struct ServerRemoval {
  enum : int32_t { Listed = 0, Draining = 1, Gone = 2 };
};

// The next own port for a server whose section gives no bindport: upper_bindportbase on
// first use, then +2; past 63,000 it becomes 11,111. Never reset (a reload continues).
// Touched only by Server::CreateUpperSocket (settings-load thread); tests may set it.
extern std::atomic<int32_t> NextUpperPort;

class Server {
 public:
  // A number shared between threads: std::atomic whose operations default to relaxed order.
  // Reads and writes look like a plain field: x = 5; x++; if (x >= 3) ...
  template <typename T>
  class Relaxed {
   public:
    constexpr Relaxed(T v = T()) noexcept : v_(v) {}  // NOLINT: implicit like a field
    Relaxed(const Relaxed&) = delete;
    Relaxed& operator=(const Relaxed&) = delete;

    operator T() const noexcept { return v_.load(std::memory_order_relaxed); }  // NOLINT
    T operator=(T v) noexcept {
      v_.store(v, std::memory_order_relaxed);
      return v;
    }
    T load(std::memory_order o = std::memory_order_relaxed) const noexcept { return v_.load(o); }
    void store(T v, std::memory_order o = std::memory_order_relaxed) noexcept { v_.store(v, o); }
    T exchange(T v, std::memory_order o = std::memory_order_relaxed) noexcept {
      return v_.exchange(v, o);
    }
    T fetch_add(T d, std::memory_order o = std::memory_order_relaxed) noexcept {
      return v_.fetch_add(d, o);
    }
    T fetch_sub(T d, std::memory_order o = std::memory_order_relaxed) noexcept {
      return v_.fetch_sub(d, o);
    }
    bool compare_exchange_weak(T& expected, T desired,
                               std::memory_order o = std::memory_order_relaxed) noexcept {
      return v_.compare_exchange_weak(expected, desired, o);
    }
    T operator++() noexcept { return fetch_add(1) + 1; }
    T operator++(int) noexcept { return fetch_add(1); }
    T operator--() noexcept { return fetch_sub(1) - 1; }
    T operator--(int) noexcept { return fetch_sub(1); }
    T operator+=(T d) noexcept { return fetch_add(d) + d; }
    T operator-=(T d) noexcept { return fetch_sub(d) - d; }

   private:
    std::atomic<T> v_;
  };

  // A text shared between threads, guarded by its own small mutex. Readers copy it (on their
  // own thread's pool) or look at it inside Read; writers replace or extend it whole.
  class SharedText {
   public:
    SharedText() = default;
    SharedText(const SharedText&) = delete;
    SharedText& operator=(const SharedText&) = delete;

    StringEx Get() const;
    void Set(const StringEx& text);
    void Append(const StringEx& text);
    SharedText& operator=(const StringEx& text) {
      Set(text);
      return *this;
    }
    void operator+=(const StringEx& text) { Append(text); }
    void Clear();
    bool IsEmpty() const;
    int Length() const;
    // Byte comparison (two empty texts are equal).
    bool Equals(const StringEx& text) const;
    // Runs f(const StringEx&) under the lock; f must not touch this text again nor block.
    template <typename F>
    auto Read(F&& f) const {
      std::lock_guard<std::mutex> lock(mutex_);
      return f(static_cast<const StringEx&>(text_));
    }

   private:
    mutable std::mutex mutex_;
    StringEx text_;  // guarded by mutex_
  };

  // Start values (see the fields), then ResetStats. Only Config::Load creates servers.
  Server();
  // Terminate, pause, Close, pause (pauses by quickstop), delete the Socket. Settings-clear
  // thread, after the socket's producers have stopped.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // --- Health state machine (main thread: the health evaluation; Config::Load) ---

  // Fresh statistics: calc weight 50, status OK, keep Yes, counters 0, Asr/Acd/Pdd -1, load
  // Normal, statistics ticks now, no disable period. Leaves the configured fields, Weight2,
  // StartedCalls, FinishedCalls, the bad-mark history, the reset fields, the evaluation ticks,
  // the texts and the socket alone.
  void ResetStats();
  // Forgets what the health rules know of the server, as for a new record: ResetStats, the
  // bad-mark history, the reset back-off, the silence and the trial, the reasons. For a
  // record that the settings give another address or port. Settings-load thread.
  void ResetJudgement();
  // One call of the server ended: CurrentCalls - 1, never below 0. Exact while several
  // routers end calls at once (the count feeds the server choice and must not drift).
  void CallEnded();
  // Demotes one step (false) or marks the server bad for a period growing with BadCount
  // (true). Logs the bad mark; with savebadserverstate writes "isbad" once per episode.
  bool MarkBad(const StringEx& reason);
  // Lifts a bad mark (Bad/Disabled -> Lowest) and slowly forgives older ones; nothing while
  // canrecover is off or BadCount is 0.
  void Recover();
  // The status as server choice may use it, 0..4 (Best counts 4; recently troubled lower;
  // at most Lowest while weighed down, see WeighedStatus). Any thread.
  int EffectiveStatus() const;
  // The status the weights and the server choice go by: ServerStatus, but at most Lowest
  // while the server is Silent or OnTrial (its status itself is left alone). Any thread.
  int WeighedStatus() const;
  // Back from a bad or disabled period and not yet answered (see TrialTick).
  bool OnTrial() const { return TrialTick != 0; }
  // Taken out by the admin console: Disabled, or inside a period whose reason is "manual".
  // Any thread.
  bool DisabledByHand() const;
  // Neither found silent nor taken out by hand: a silent server gives way to it in the
  // weights and in the choice, whatever the statuses. Any thread.
  bool Answering() const { return !Silent && !DisabledByHand(); }
  // Moves ServerLoad one step toward target, never outside Low..Critical (a server may report
  // any number). Router threads.
  void StepLoad(int target);
  // The one-line status for the admin command "servers"; a draining or gone record says so
  // in a field after its address ("removal: ..."). Any thread.
  StringEx StatusText() const;
  // "Server <Address>:<Port> <tag>": the object part of this record's log lines.
  StringEx ObjInfo(int tag) const;

  // --- Disable deadline (DisabledUntil with its 64-bit twin, so long periods never wrap) ---

  // Starts a bad or disabled period of ms from now (admin disableserver: up to 30 days).
  void SetDisabledFor(uint64_t ms);
  // Sets the 32-bit deadline tick as given (e.g. a restored "isbad"); its 64-bit twin is
  // derived from the distance to now (a tick that has passed stays passed).
  void SetDisabledUntil(uint32_t tick);
  // No period: DisabledUntil 0.
  void ClearDisabled();
  // Whether the current period has ended; true when there is none (DisabledUntil 0).
  // Use this rather than Common::TickPassed(DisabledUntil): it holds beyond 2^31 ms.
  bool DisabledPassed() const;
  // Milliseconds left of the current period; 0 when none or passed.
  uint64_t DisabledRemaining() const;
  // A restored bad mark ("isbad" ahead of now): Bad until tick, Marked, BadCount at least 1.
  void RestoreBadUntil(uint32_t tick);

  // --- Own socket, setup probe, reset request ---

  // Creates, binds (1000 tries from OwnPort, or the next NextUpperPort) and starts the own
  // socket once, builds the own texts, sends the setup probe unless alg_kelo is 0; false when
  // binding failed (the unbound socket stays). A server with a socket: true at once.
  // Settings-load thread.
  bool CreateUpperSocket();
  // (Re)builds the own Record-Route and Via texts from the current own host, address and
  // port; a text whose host is unknown stays empty. Called by CreateUpperSocket, and again
  // when the main socket's bind has filled localip.
  void BuildOwnTexts();
  // Queues the OPTIONS setup probe to Address:Port; false when not sent (no socket, alg_kelo
  // 0, forwarder process). Main thread.
  bool SendSetupProbe();
  // Queues the "162 Service Reset" request when its back-off allows; true when sent (also
  // when the queue refused it). Main thread.
  bool RequestReset();
  // Stops the own socket once; true when it stopped a socket. Main thread at shutdown.
  bool Terminate();

  // --- Fields (order and meaning as documented; ticks are 32-bit ms, 0 = never) ---

  SharedText Address;           // the server's IP text (key ip)
  Relaxed<int32_t> Port{5060};  // the server's SIP port (key port)
  Relaxed<int32_t> Idx{0};      // section number n of [server<n>]
  Relaxed<int32_t> Priority{1};
  Relaxed<int32_t> Weight{1};
  Relaxed<int32_t> Weight2{1};   // configured weight as normalised by the evaluation
  Relaxed<int32_t> Weight3{50};  // computed weight server choice uses ("calc weight")
  Relaxed<int32_t> ServerStatus{::ServerStatus::OK};
  Relaxed<int32_t> CanKeepTransaction{::CanKeepTransaction::Yes};
  Relaxed<uint32_t> PeriodCalls{0};      // new calls this evaluation period
  Relaxed<uint32_t> PrevPeriodCalls{0};  // PeriodCalls of the previous period
  Relaxed<uint32_t> SetupSecondsSum{0};
  Relaxed<uint32_t> SetupCount{0};
  Relaxed<uint32_t> WindowCalls{0};  // calls of the statistics window (ASR denominator)
  Relaxed<uint32_t> FinishedCalls{0};
  Relaxed<uint32_t> StartedCalls{0};
  Relaxed<uint32_t> AnsweredCalls{0};
  Relaxed<uint32_t> EndedCalls{0};
  Relaxed<uint32_t> DurationCalls{0};
  Relaxed<uint32_t> DurationSeconds{0};
  Relaxed<uint32_t> CurrentCalls{0};
  Relaxed<int32_t> Asr{-1};  // percent; -1 not measured
  Relaxed<int32_t> Acd{-1};  // seconds; -1 not measured
  Relaxed<int32_t> Pdd{-1};  // seconds; -1 not measured
  Relaxed<int32_t> ServerLoad{::ServerLoad::Normal};
  Relaxed<uint32_t> LoadStepTick{0};
  Relaxed<uint32_t> StatsCalcTick{0};
  Relaxed<uint32_t> WindowStartTick{0};
  Relaxed<uint32_t> PeriodRequests{0};  // requests since the last ResetStats
  Relaxed<uint32_t> StatsResetTick{0};  // tick of the last ResetStats
  Relaxed<uint32_t> AnswerTick{0};
  Relaxed<uint32_t> GoodAnswerTick{0};
  Relaxed<uint32_t> NoAnswerCount{0};
  Relaxed<uint32_t> NoGoodAnswerCount{0};
  // PeriodRequests as the last evaluation cycle saw it (evaluation only): the requests of a
  // cycle are the growth since then.
  Relaxed<uint32_t> EvalSeenRequests{0};
  Relaxed<int32_t> BadCount{0};  // 0..6
  // End of the bad or disabled period; 0 none. Write it through SetDisabledFor /
  // SetDisabledUntil / ClearDisabled, test it with DisabledPassed.
  Relaxed<uint32_t> DisabledUntil{0};
  Relaxed<uint32_t> DemotionTick{0};
  Relaxed<uint32_t> BadMarkTick{0};
  Relaxed<uint32_t> RecoveredTick{0};
  Relaxed<uint32_t> AsrAcdCalcTick{0};
  Relaxed<uint32_t> AsrAcdCalcCalls{0};
  Relaxed<bool> Marked{false};    // a bad mark not yet followed by Recover
  Relaxed<bool> ResetNow{false};  // the next reset request skips its back-off
  Relaxed<int32_t> ResetCount{0};
  Relaxed<uint32_t> ResetTick{0};
  Relaxed<uint32_t> RaiseTick{0};
  Relaxed<uint32_t> ChangeTick{0};
  Relaxed<uint32_t> BelowOkTick{0};
  Relaxed<uint32_t> BelowLowerTick{0};
  Relaxed<uint32_t> BelowLowestTick{0};
  // The own socket's port and address: the section's bindport (< 1: assigned) and bindip
  // until the socket is made, then the address it is bound to. A reload never changes them:
  // the own texts, and the router's test of what is its own, name the bound socket.
  Relaxed<int32_t> OwnPort{0};
  SharedText OwnBindIp;
  // The section's bindport (0 for any value below 1) and bindip as they were when the socket
  // was made: a reload that reads others says that they apply at the next start.
  Relaxed<int32_t> AskedPort{0};
  SharedText AskedBindIp;
  SharedText OwnRecordRouteUri;   // "<sip:host:port;lr>" toward this server; empty: none
  SharedText OwnRecordRouteLine;  // "\r\nRecord-Route: " + OwnRecordRouteUri
  SharedText OwnViaLine;          // "Via: SIP/2.0/UDP ip:port"
  SharedText OwnViaLineCrlf;      // "\r\n" + OwnViaLine
  SharedText OwnViaValue;         // "SIP/2.0/UDP ip:port;rport;branch=z9hG4bK-qens"
  SharedText OwnViaHeader;        // "\r\nVia: " + OwnViaValue
  SharedText BadReason;           // reason of the last bad mark, or "manual"
  SharedText EvalReason;          // the evaluation's last reason for a lower status
  SharedText DemotionReason;      // reason kept from the last step down
  SharedText EvalTrace;           // trace of the last evaluation cycle ("lastcalc")
  Relaxed<uint32_t> EvalTick{0};
  // Found by the last evaluation cycle to leave more requests unanswered for longer than its
  // no-answer limits allow, whether or not another server answered (also inside a bad
  // period): weighed at most Lowest and no failover points, without a change of status or
  // bad-mark history; it gives way to every server that is Answering.
  Relaxed<bool> Silent{false};
  // The trial after a bad or disabled period: the AnswerTick that the recovery left (the
  // trial ends with the next answer, which moves AnswerTick); 0 = no trial.
  Relaxed<uint32_t> TrialTick{0};
  // The trial's unanswered requests at the previous cycle (a trial fails when requests it
  // had then are still unanswered a cycle later).
  Relaxed<uint32_t> TrialUnanswered{0};
  // The own UDP socket; owned by the record (deleted by the destructor). Published once
  // bound (or once binding failed), with release order: readers may use it at once.
  std::atomic<LSocket*> Socket{nullptr};
  Relaxed<bool> Terminated{false};
  // ServerRemoval; written by Config (load, EndDrain).
  Relaxed<int32_t> Removal{ServerRemoval::Listed};

  // 64-bit twin of DisabledUntil (plat::Tick64 deadline) and the 32-bit value it was made
  // with; a DisabledUntil written directly (without the twin) falls back to 32-bit rules.
  Relaxed<uint64_t> DisabledUntil64{0};
  Relaxed<uint32_t> DisabledUntilTwin{0};

 private:
  // Publishes a period: the 32-bit deadline (never 0) with its 64-bit twin.
  void SetDeadline(uint32_t tick, uint64_t tick64);
};
