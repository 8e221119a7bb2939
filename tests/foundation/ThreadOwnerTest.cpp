// ThreadOwner and its owners: in a test build a step called off its owner's thread aborts at
// once and names itself, and the same call on the owning thread passes. One row per checked
// entry: the bare ThreadOwner (constructed, or bound by another thread), a router driven
// without its thread (owned by the thread that made it), a running router (owned by its own
// thread) and the main-thread object (owned by the thread that made it until its body runs).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "config/Config.h"
#include "control/LMThread.h"
#include "foundation/Common.h"
#include "foundation/ThreadOwner.h"
#include "router/MessageContext.h"
#include "router/Router.h"
#include "support/RouterTestPeer.h"
#include "support/TestEnv.h"

namespace {

// The objects of one row, made on the calling thread.
struct Owned {
  std::unique_ptr<ThreadOwner> owner;
  std::unique_ptr<Router> router;
  std::unique_ptr<LMThread> main;
  MessageContext message;
};

Owned BareOwner() {
  Owned o;
  o.owner = std::make_unique<ThreadOwner>();
  return o;
}

// Another thread takes the object over: the making thread is foreign from then on.
Owned OwnerBoundElsewhere() {
  Owned o = BareOwner();
  std::thread([&o] { o.owner->Bind(); }).join();
  return o;
}

Owned DrivenRouter() {
  Owned o;
  o.router = std::make_unique<Router>();
  o.router->Init(false);
  return o;
}

Owned RunningRouter() {
  Owned o;
  o.router = std::make_unique<Router>();
  o.router->Init(true);
  return o;
}

Owned MainObject() {
  Owned o;
  o.main = std::make_unique<LMThread>();
  return o;
}

// Where the call comes from: a thread started for it, or the thread that made the object (for
// an object another thread took over; a new thread could reuse the ended binder's id).
enum class From { NewThread, Maker };

struct Case {
  const char* owner;
  Owned (*make)();
  From from;
  std::function<void(Owned&)> call;
  const char* step;  // as the abort line names it
  // The making thread owns the object and the call is cheap there: it must pass.
  bool passesOnMaker;
};

const Case kCases[] = {
    {"ThreadOwner", BareOwner, From::NewThread,
     [](Owned& o) { o.owner->AssertOwned("Test::Step"); }, "Test::Step", true},
    {"ThreadOwner bound by another thread", OwnerBoundElsewhere, From::Maker,
     [](Owned& o) { o.owner->AssertOwned("Test::Step"); }, "Test::Step", false},
    {"Router (driven)", DrivenRouter, From::NewThread, [](Owned& o) { o.router->RunPass(); },
     "Router::RunPass", true},
    {"Router (driven)", DrivenRouter, From::NewThread,
     [](Owned& o) { o.router->ProcessOneBatch(); }, "Router::ProcessOneBatch", true},
    {"Router (driven)", DrivenRouter, From::NewThread, [](Owned& o) { o.router->RefreshIfDue(); },
     "Router::RefreshIfDue", true},
    {"Router (driven)", DrivenRouter, From::NewThread,
     [](Owned& o) { RouterTestPeer::Refresh(*o.router); }, "ServerChoice::Refresh", true},
    {"Router (driven)", DrivenRouter, From::NewThread,
     [](Owned& o) { RouterTestPeer::CleanupSlice(*o.router); }, "RecordCleanup::Run", true},
    {"Router (driven)", DrivenRouter, From::NewThread,
     [](Owned& o) { RouterTestPeer::Client(*o.router).ChooseServer(o.message, false); },
     "ServerChoice::Choose", true},
    {"Router (driven)", DrivenRouter, From::NewThread,
     [](Owned& o) { RouterTestPeer::Firewall(*o.router).Check(o.message); },
     "ClientFirewall::Check", true},
    {"Router (running)", RunningRouter, From::NewThread,
     [](Owned& o) { o.router->ProcessOneBatch(); }, "Router::ProcessOneBatch", false},
    {"LMThread", MainObject, From::NewThread, [](Owned& o) { o.main->MainLoopPass(); },
     "LMThread::MainLoopPass", false},
    {"LMThread", MainObject, From::NewThread, [](Owned& o) { o.main->ResetRouter(nullptr); },
     "LMThread::ResetRouter", true},
    {"LMThread", MainObject, From::NewThread, [](Owned& o) { o.main->Check.Send(); },
     "SelfCheck::Send", false},
};

class ThreadOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Common::ResetForTests();
    Common::SetProgramFolderForTests(dir_.path());
    Common::Init();
  }
  void TearDown() override {
    Common::ResetForTests();
    Common::SetProgramFolderForTests("");
  }
  qentest::TempDir dir_;
};

TEST_F(ThreadOwnerTest, EachCheckedStepAbortsOffItsOwnersThreadAndPassesOnIt) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.owner) + ": " + c.step);
    // The object is made in the death test's own process.
    EXPECT_DEATH(
        {
          Owned o = c.make();
          if (c.from == From::Maker) {
            c.call(o);
          } else {
            std::thread([&] { c.call(o); }).join();
          }
        },
        std::string("thread contract broken: ") + c.step + " called off its owning thread");
    if (c.passesOnMaker) {
      Owned o = c.make();
      c.call(o);  // returns: the making thread owns it
    }
  }
}

}  // namespace
