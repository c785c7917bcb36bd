// Deferred results: which callbacks run, are kept or are dropped for each status, in which
// order, what a failure callback receives, and that the first outcome stands.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "backend/Deferred.hpp"
#include "backend/ThreadPool.hpp"

namespace {

// Records the callbacks' calls in order.
struct Calls {
  // The recorders capture `this`, so a Calls object must outlive every Deferred that can still run
  // its callbacks. Each call appends a string such as "s", "c:1" (a completion with its numeric
  // status) or "f:28:timed out" (the failure's code and text).
  Deferred::SuccessCallback success(const std::string& name) {
    return [this, name] { seen.push_back(name); };
  }
  Deferred::CompleteCallback complete(const std::string& name) {
    return [this, name](Deferred::Status s) { seen.push_back(name + ":" + std::to_string(s)); };
  }
  Deferred::FailureCallback failure(const std::string& name) {
    return [this, name](const Exception::Base& e) {
      seen.push_back(name + ":" + std::to_string(Exception::GetResultCode(e)) + ":" +
                     Exception::GetResultText(e));
    };
  }
  std::vector<std::string> seen;
};

// Gives the failure strings the fixed parts ":28:timed out" checked throughout this file.
Exception::NetworkError Timeout() {
  return Exception::NetworkError() << Exception::ResultCode(28)
                                   << Exception::ResultText("timed out");
}

using Seen = std::vector<std::string>;

TEST(DeferredTest, StartsPending) { EXPECT_EQ(Deferred().status(), Deferred::PENDING); }

TEST(DeferredTest, AddCallbackFollowsTheStatusTable) {
  struct Case {
    Deferred::Status status;
    Seen atOnce;        // calls made by registering one callback of each kind
    Seen afterSettling;  // and once Success and Failure have been called
  };
  // Each row registers one success, one failure and one completion callback. On a pending result
  // nothing runs at once, and the later Success runs "s" then "c:1". On an already settled result
  // only the matching kinds run at registration, and the extra Success and Failure add nothing
  // more.
  const Case cases[] = {
      {Deferred::PENDING, {}, {"s", "c:1"}},
      {Deferred::SUCCESS, {"s", "c:1"}, {"s", "c:1"}},
      {Deferred::FAILURE, {"f:28:timed out", "c:2"}, {"f:28:timed out", "c:2"}},
  };
  for (const Case& c : cases) {
    Deferred d;
    if (c.status == Deferred::SUCCESS) d.Success();
    if (c.status == Deferred::FAILURE) d.Failure(Timeout());
    Calls calls;
    d.addCallback(calls.success("s"));
    d.addCallback(calls.failure("f"));
    d.addCallback(calls.complete("c"));
    EXPECT_EQ(calls.seen, c.atOnce) << c.status;
    EXPECT_EQ(d.status(), c.status);
    // A pending result keeps them; a settled one keeps nothing for later.
    d.Success();
    d.Failure(Timeout());
    EXPECT_EQ(calls.seen, c.afterSettling) << c.status;
  }
}

// Registration order holds within each kind, but all success callbacks run before any completion
// callback. So "c1" runs after "s2" even though it was added first. The failure callback is
// dropped. After settling, a new success callback runs immediately and a new failure callback is
// ignored.
TEST(DeferredTest, SuccessRunsSuccessThenCompleteCallbacksInOrder) {
  Deferred d;
  Calls calls;
  d.addCallback(calls.complete("c1"));
  d.addCallback(calls.success("s1"));
  d.addCallback(calls.failure("f1"));
  d.addCallback(calls.success("s2"));
  d.addCallback(calls.complete("c2"));
  EXPECT_TRUE(calls.seen.empty());

  d.Success();

  EXPECT_EQ(d.status(), Deferred::SUCCESS);
  EXPECT_EQ(calls.seen, (Seen{"s1", "s2", "c1:1", "c2:1"}));
  d.addCallback(calls.success("s3"));
  d.addCallback(calls.failure("f2"));
  EXPECT_EQ(calls.seen, (Seen{"s1", "s2", "c1:1", "c2:1", "s3"}));
}

// The caught object goes to every failure callback before the completion callbacks run. Failure
// callbacks added after settling read the stored copy, so its code and text survive the end of the
// catch block.
TEST(DeferredTest, FailureDeliversTheThrownValues) {
  Deferred d;
  Calls calls;
  d.addCallback(calls.success("s1"));
  d.addCallback(calls.complete("c1"));
  d.addCallback(calls.failure("f1"));
  d.addCallback(calls.failure("f2"));
  try {
    VANTRELL_THROW(Timeout());
  } catch (const Exception::Base& e) {
    d.Failure(e);
  }

  EXPECT_EQ(d.status(), Deferred::FAILURE);
  EXPECT_EQ(calls.seen, (Seen{"f1:28:timed out", "f2:28:timed out", "c1:2"}));
  // A later failure callback gets the stored copy, values intact.
  calls.seen.clear();
  d.addCallback(calls.success("s2"));
  d.addCallback(calls.failure("f3"));
  d.addCallback(calls.complete("c2"));
  EXPECT_EQ(calls.seen, (Seen{"f3:28:timed out", "c2:2"}));
}

// Settling again changes neither the status nor runs the completion callback a second time. A code
// of 500 with no text attached reads back as "f:500:", an empty text.
TEST(DeferredTest, FirstOutcomeStands) {
  Deferred succeeded;
  Calls a;
  succeeded.addCallback(a.complete("c"));
  succeeded.Success();
  succeeded.Failure(Timeout());
  succeeded.Success();
  EXPECT_EQ(succeeded.status(), Deferred::SUCCESS);
  EXPECT_EQ(a.seen, (Seen{"c:1"}));

  Deferred failed;
  Calls b;
  failed.addCallback(b.complete("c"));
  failed.Failure(Exception::BadRequestError() << Exception::ResultCode(500));
  failed.Success();
  failed.Failure(Timeout());
  EXPECT_EQ(failed.status(), Deferred::FAILURE);
  EXPECT_EQ(b.seen, (Seen{"c:2"}));
  b.seen.clear();
  failed.addCallback(b.failure("f"));
  EXPECT_EQ(b.seen, (Seen{"f:500:"}));
}

// A Success or Failure called from inside a running callback neither restarts the run nor changes
// the outcome. The remaining callbacks still run in order.
TEST(DeferredTest, CallbackThatSettlesAgainHasNoEffect) {
  Deferred d;
  Calls calls;
  d.addCallback(calls.success("s1"));
  d.addCallback(Deferred::SuccessCallback([&] {
    d.Success();
    d.Failure(Timeout());
    calls.seen.push_back("s2");
  }));
  d.addCallback(calls.complete("c1"));
  d.Success();
  EXPECT_EQ(calls.seen, (Seen{"s1", "s2", "c1:1"}));
  EXPECT_EQ(d.status(), Deferred::SUCCESS);
}

// An exception from a callback leaves Success by propagation after the status has already become
// SUCCESS. The callbacks after it ("s3", "c1") are lost and never run later. A newly added
// callback on a settled result runs immediately, so its exception surfaces from addCallback.
TEST(DeferredTest, ThrowingCallbackStopsTheRun) {
  Deferred d;
  Calls calls;
  d.addCallback(calls.success("s1"));
  d.addCallback(Deferred::SuccessCallback([] { throw std::runtime_error("callback failed"); }));
  d.addCallback(calls.success("s3"));
  d.addCallback(calls.complete("c1"));

  EXPECT_THROW(d.Success(), std::runtime_error);

  EXPECT_EQ(d.status(), Deferred::SUCCESS);
  EXPECT_EQ(calls.seen, (Seen{"s1"}));
  d.Success();  // what was left behind never runs
  EXPECT_EQ(calls.seen, (Seen{"s1"}));
  d.addCallback(calls.complete("c2"));
  EXPECT_EQ(calls.seen, (Seen{"s1", "c2:1"}));

  Deferred settled;
  settled.Failure(Timeout());
  EXPECT_THROW(settled.addCallback(Deferred::FailureCallback(
                   [](const Exception::Base&) { throw std::logic_error("late"); })),
               std::logic_error);
}

// An empty function object is accepted at registration and only fails with bad_function_call when
// invoked. On the settled result that invocation happens inside addCallback.
TEST(DeferredTest, EmptyCallbackFailsWhenCalled) {
  Deferred d;
  d.addCallback(Deferred::SuccessCallback());
  EXPECT_THROW(d.Success(), std::bad_function_call);
  EXPECT_THROW(d.addCallback(Deferred::CompleteCallback()), std::bad_function_call);
}

// The Deferred is shared so the pool's task keeps it alive. The completion callback runs on
// whichever thread settles it. The thrown runtime_error is not an Exception::Base, so the second
// handler settles the result with a default Base. joinAll makes the task's writes to `worker`,
// `ranOn` and `seen` finished before they are checked.
TEST(DeferredTest, SettledOnAPoolThreadRunsCallbacksThere) {
  auto d = std::make_shared<Deferred>();
  boost::thread::id ranOn;
  Deferred::Status seen = Deferred::PENDING;
  d->addCallback(Deferred::CompleteCallback([&](Deferred::Status s) {
    ranOn = boost::this_thread::get_id();
    seen = s;
  }));
  ThreadPool pool;
  boost::thread::id worker;
  pool.createThread([d, &worker] {
    worker = boost::this_thread::get_id();
    try {
      throw std::runtime_error("not one of ours");
    } catch (const Exception::Base& e) {
      d->Failure(e);
    } catch (const std::exception&) {
      d->Failure(Exception::Base());
    }
  });
  pool.joinAll();
  EXPECT_EQ(d->status(), Deferred::FAILURE);
  EXPECT_EQ(seen, Deferred::FAILURE);
  EXPECT_EQ(ranOn, worker);
  EXPECT_NE(ranOn, boost::this_thread::get_id());
}

}  // namespace
