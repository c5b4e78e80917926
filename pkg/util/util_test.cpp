#include <atomic>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/util/context.h"
#include "pkg/util/error.h"
#include "pkg/util/http.h"
#include "pkg/util/json.h"
#include "pkg/util/nil.h"
#include "pkg/util/oneshot.h"
#include "pkg/util/queue.h"
#include "pkg/util/url.h"
#include "pkg/util/waitgroup.h"

using namespace std::chrono_literals;

namespace util {
namespace {

const Error ErrFixed = Error::New("fixed kind");

const Error ErrOther = Error::New("other kind");

TEST(Error, WrapJoinAndIs) {
  Error cause = Error::New("cause");
  Error wrapped = Wrap(ErrFixed, cause);
  EXPECT_EQ(wrapped.Text(), "fixed kind: cause");
  EXPECT_TRUE(wrapped.Is(ErrFixed));
  EXPECT_TRUE(wrapped.Is(cause));
  EXPECT_FALSE(wrapped.Is(ErrOther));

  Error joined = Join({Error(), wrapped, Error(), ErrOther});
  EXPECT_EQ(joined.Text(), "fixed kind: cause\nother kind");
  EXPECT_TRUE(joined.Is(ErrFixed));
  EXPECT_TRUE(joined.Is(ErrOther));
  EXPECT_TRUE(joined.Is(cause));

  EXPECT_TRUE(Join({}).Empty());
  EXPECT_TRUE(Join({Error(), Error()}).Empty());
  EXPECT_EQ(Wrap(ErrFixed, Error()), ErrFixed);

  // Two fixed kinds with one text are still two kinds.
  Error twin = Error::New("fixed kind");
  EXPECT_FALSE(twin.Is(ErrFixed));
  Error suffixed = Error::Wrapf(ErrFixed.Text() + ": nil object", {ErrFixed});
  EXPECT_TRUE(suffixed.Is(ErrFixed));
}

TEST(Context, CancelReachesChildrenAndValues) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, child_cancel] = WithTimeout(parent, 1h);
  int key = 0;
  auto valued = WithValue(child, &key, std::string("v"));
  EXPECT_TRUE(valued->Err().Empty());
  cancel();
  EXPECT_TRUE(child->Err() == ErrCanceled);
  EXPECT_TRUE(valued->Err() == ErrCanceled);
  ASSERT_NE(valued->Value(&key), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*valued->Value(&key)), "v");
  int other = 0;
  EXPECT_EQ(valued->Value(&other), nullptr);
  child_cancel();
}

TEST(Context, DeadlineIsTheEarlierOfParentAndOwn) {
  auto [parent, cancel] = WithTimeout(Background(), 20ms);
  auto [child, child_cancel] = WithTimeout(parent, 1h);
  EXPECT_EQ(child->Deadline(), parent->Deadline());
  EXPECT_TRUE(child->Wait() == ErrDeadlineExceeded);
  EXPECT_EQ(child->Err().Text(), "context deadline exceeded");
  cancel();
  child_cancel();
  EXPECT_TRUE(Background()->WaitFor(1ms).Empty());
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_TRUE(ctx->WaitFor(1h) == ErrCanceled);
  t.join();
}

TEST(BoundedQueue, FullPushWaitsUntilPopOrCancel) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Push(Background(), 1).Empty());
  std::atomic<bool> pushed{false};
  std::thread t([&] {
    EXPECT_TRUE(q.Push(Background(), 2).Empty());
    pushed = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pushed.load());
  EXPECT_EQ(q.Pop(Background()), 1);
  t.join();
  EXPECT_EQ(q.Pop(Background()), 2);

  ASSERT_TRUE(q.Push(Background(), 3).Empty());
  auto [ctx, cancel] = WithCancel(Background());
  std::thread c([cc = cancel] {
    std::this_thread::sleep_for(10ms);
    cc();
  });
  EXPECT_TRUE(q.Push(ctx, 4) == ErrCanceled);
  c.join();
  EXPECT_EQ(q.Size(), 1u);
}

// Waiters, whether they hold a thread or parked a callback, are let in one per take, in their
// order of arrival, at the very take that makes room; a newcomer never overtakes them.
struct LineCase {
  const char* name;
  std::vector<bool> parked;  // per waiter, in order of arrival: parked or blocking
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class WaitingLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(WaitingLine, TakesLetWaitersInInOrder) {
  const auto& c = GetParam();
  BoundedQueue<int> q(2);
  ASSERT_TRUE(q.Push(Background(), 1).Empty());
  ASSERT_TRUE(q.Push(Background(), 2).Empty());

  std::mutex mu;
  std::vector<int> admitted;  // waiters in the order they were told they are in
  std::vector<std::thread> blocking;
  const int n = static_cast<int>(c.parked.size());
  for (int i = 0; i < n; ++i) {
    const int item = 10 + i;
    if (c.parked[i]) {
      q.PushAsync(Background(), item, [&, item](Error e) {
        EXPECT_TRUE(e.Empty()) << e.Text();
        std::lock_guard<std::mutex> g(mu);
        admitted.push_back(item);
      });
    } else {
      blocking.emplace_back([&, item] {
        EXPECT_TRUE(q.Push(Background(), item).Empty());
        std::lock_guard<std::mutex> g(mu);
        admitted.push_back(item);
      });
    }
    // The next one arrives only once this one is in the line.
    for (int k = 0; k < 500 && q.Waiting() < static_cast<std::size_t>(i + 1); ++k) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(q.Waiting(), static_cast<std::size_t>(i + 1));
  }
  int newcomer = 99;
  EXPECT_FALSE(q.TryPush(newcomer)) << "a newcomer overtook the line";

  std::vector<int> taken;
  for (int i = 0; i < n; ++i) {
    taken.push_back(*q.Pop(Background()));
    // The take itself lets exactly one waiter in: the queue is full again at once.
    EXPECT_EQ(q.Size(), 2u);
    EXPECT_EQ(q.Waiting(), static_cast<std::size_t>(n - i - 1));
  }
  for (auto& t : blocking) t.join();
  while (q.Size() > 0) taken.push_back(*q.Pop(Background()));

  std::vector<int> want{1, 2};
  std::vector<int> in_order;
  for (int i = 0; i < n; ++i) in_order.push_back(10 + i);
  want.insert(want.end(), in_order.begin(), in_order.end());
  EXPECT_EQ(taken, want);
  // Parked callbacks run on the taking thread, in order; blocking ones may report late.
  std::vector<int> parked_seen;
  for (int item : admitted) {
    if (c.parked[item - 10]) parked_seen.push_back(item);
  }
  std::vector<int> parked_want;
  for (int i = 0; i < n; ++i) {
    if (c.parked[i]) parked_want.push_back(10 + i);
  }
  EXPECT_EQ(parked_seen, parked_want);
  EXPECT_EQ(admitted.size(), static_cast<std::size_t>(n));
  // No longer full: a push goes straight in.
  EXPECT_TRUE(q.TryPush(newcomer));
}

INSTANTIATE_TEST_SUITE_P(BoundedQueue, WaitingLine,
                         ::testing::Values(LineCase{"Blocking", {false, false, false}},
                                           LineCase{"Parked", {true, true, true, true, true, true, true, true}},
                                           LineCase{"Mixed", {true, false, true, false, true}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Let in at once, told in groups: how many parked waiters know they are in after each take.
struct TellCase {
  const char* name;
  std::size_t capacity;
  int waiters;
  std::vector<int> advance_ms;  // clock moved before each take
  std::vector<int> told;        // waiters told after each take
};

void PrintTo(const TellCase& c, std::ostream* os) { *os << c.name; }

class TellingWaiters : public ::testing::TestWithParam<TellCase> {};

TEST_P(TellingWaiters, TellsInGroupsAndInOrder) {
  const auto& c = GetParam();
  auto clock = std::make_shared<FakeClock>();
  BoundedQueue<int> q(c.capacity, clock);
  for (std::size_t i = 0; i < c.capacity; ++i) ASSERT_TRUE(q.Push(Background(), -1).Empty());
  std::vector<int> told;
  for (int i = 0; i < c.waiters; ++i) {
    q.PushAsync(Background(), i, [&told, i](Error e) {
      EXPECT_TRUE(e.Empty());
      told.push_back(i);
    });
  }
  for (std::size_t k = 0; k < c.advance_ms.size(); ++k) {
    clock->Advance(std::chrono::milliseconds(c.advance_ms[k]));
    q.Pop(Background());
    // In at the take itself, whether told or not.
    EXPECT_EQ(q.Size(), c.capacity) << "take " << k;
    EXPECT_EQ(told.size(), static_cast<std::size_t>(c.told[k])) << "take " << k;
  }
  for (std::size_t i = 0; i < told.size(); ++i) EXPECT_EQ(told[i], static_cast<int>(i));
}

INSTANTIATE_TEST_SUITE_P(
    BoundedQueue, TellingWaiters,
    ::testing::Values(
        // A taker slower than the hold tells each one at its take.
        TellCase{"SlowTakerTellsAtOnce", 10, 3, {10, 10, 10}, {1, 2, 3}},
        // Fast takes: the last one in, emptying the line, tells the group.
        TellCase{"EmptyLineTellsTheGroup", 10, 3, {0, 1, 1}, {0, 0, 3}},
        // The first let in has waited for the hold: the group is told though others wait.
        TellCase{"HoldTellsTheGroup", 10, 5, {0, 4, 6, 1}, {0, 0, 3, 3}},
        // Half the queue's places went to untold waiters.
        TellCase{"HalfTheQueueTellsTheGroup", 4, 5, {0, 1, 1, 1}, {0, 2, 2, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

// A parked waiter gives up when its context is cancelled, and at close: nothing of it is queued
// and the line behind it moves up.
TEST(BoundedQueue, ParkedWaiterLeavesOnCancelAndClose) {
  BoundedQueue<int> q(1);
  int first = 1;
  ASSERT_TRUE(q.TryPush(first));
  auto [ctx, cancel] = WithCancel(Background());
  std::vector<std::string> outcomes(3);
  q.PushAsync(ctx, 2, [&](Error e) { outcomes[0] = e ? e.Text() : "in"; });
  q.PushAsync(Background(), 3, [&](Error e) { outcomes[1] = e ? e.Text() : "in"; });
  q.PushAsync(Background(), 4, [&](Error e) { outcomes[2] = e ? e.Text() : "in"; });
  EXPECT_EQ(q.Waiting(), 3u);
  cancel();
  EXPECT_EQ(outcomes[0], "context canceled");
  EXPECT_EQ(q.Waiting(), 2u);
  EXPECT_EQ(q.Pop(Background()), 1);
  EXPECT_EQ(outcomes[1], "in");
  EXPECT_EQ(q.Pop(Background()), 3);
  EXPECT_EQ(outcomes[2], "in");
  q.PushAsync(Background(), 5, [&](Error e) { outcomes[0] = e ? e.Text() : "in"; });
  q.Close();
  EXPECT_EQ(outcomes[0], "queue closed");
  EXPECT_EQ(q.Size(), 1u);
  // A cancelled context after the waiter was let in changes nothing.
  BoundedQueue<int> r(1);
  auto [ctx2, cancel2] = WithCancel(Background());
  std::string late;
  r.PushAsync(ctx2, 7, [&](Error e) { late = e ? e.Text() : "in"; });
  EXPECT_EQ(late, "in");
  cancel2();
  EXPECT_EQ(late, "in");
  EXPECT_EQ(r.Pop(Background()), 7);
}

// A push that gives up is not queued; one let in at the same moment counts as pushed.
TEST(BoundedQueue, BlockingPushGivesUpAtItsDeadline) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Push(Background(), 1).Empty());
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  EXPECT_TRUE(q.Push(ctx, 2) == ErrDeadlineExceeded);
  EXPECT_EQ(q.Waiting(), 0u);
  EXPECT_EQ(q.Pop(Background()), 1);
  EXPECT_EQ(q.Size(), 0u);
}

// A hand-over is sent once: at its first Finish, or when its last holder drops it unfinished,
// so that no request is left without an answer. Hooks see the final answer.
TEST(PendingAnswer, SentOnceAfterItsHooks) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "finished");
    RecordingResponseWriter w;
    std::vector<std::string> events;
    auto p = std::make_shared<PendingAnswer>(w, Background(), [&] { events.push_back("sent"); });
    p->OnFinish([&](const ResponseWriter& rw) { events.push_back("hook " + std::to_string(rw.Status())); });
    p->Writer().WriteHeader(418);
    if (drop) {
      p.reset();
    } else {
      p->Finish();
      p->Finish();
      p->OnFinish([&](const ResponseWriter&) { events.push_back("late hook"); });
      EXPECT_TRUE(p->Finished());
    }
    std::vector<std::string> want{"hook 418", "sent"};
    if (!drop) want.push_back("late hook");
    EXPECT_EQ(events, want);
  }
}

TEST(BoundedQueue, PopGivesUpOnCancelAndClose) {
  BoundedQueue<int> q(2);
  auto [ctx, cancel] = WithTimeout(Background(), 10ms);
  Error err;
  EXPECT_FALSE(q.Pop(ctx, &err).has_value());
  EXPECT_TRUE(err == ErrDeadlineExceeded);
  cancel();
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    q.Close();
  });
  EXPECT_FALSE(q.Pop(Background(), &err).has_value());
  EXPECT_TRUE(err == ErrQueueClosed);
  t.join();
}

TEST(OneShot, FirstSetWinsAndLateSetIsHarmless) {
  OneShot<int> shot;
  auto [ctx, cancel] = WithTimeout(Background(), 5ms);
  Error err;
  EXPECT_FALSE(shot.Wait(ctx, &err).has_value());
  EXPECT_TRUE(err == ErrDeadlineExceeded);
  EXPECT_TRUE(shot.Set(1));
  EXPECT_FALSE(shot.Set(2));
  EXPECT_EQ(shot.Wait(Background()), 1);
  cancel();
}

// The waiter's deadline is long, so only the set from the other thread can end the wait in time.
TEST(OneShot, SetFromAnotherThreadEndsTheWaitBeforeItsDeadline) {
  OneShot<std::string> shot;
  const OneShot<std::string> copy = shot;
  auto [ctx, cancel] = WithTimeout(Background(), 10s);
  std::thread t([copy] {
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(copy.Set("done"));
  });
  const auto start = std::chrono::steady_clock::now();
  Error err;
  EXPECT_EQ(shot.Wait(ctx, &err), "done");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(err);
  EXPECT_TRUE(shot.IsSet());
  t.join();
  cancel();
}

// A waiter that gives up sets its own failure; the setter on the other side then loses, or,
// when it came first, the waiter loses and reads the result instead.
TEST(OneShot, WaiterThatGaveUpAndSetterAgreeOnOneValue) {
  for (const bool setterFirst : {false, true}) {
    SCOPED_TRACE(setterFirst ? "setter first" : "waiter first");
    OneShot<std::string> shot;
    auto [ctx, cancel] = WithTimeout(Background(), 5ms);
    Error err;
    ASSERT_FALSE(shot.Wait(ctx, &err).has_value());
    if (setterFirst) {
      EXPECT_TRUE(shot.Set("result"));
    }
    EXPECT_EQ(shot.Set(err.Text()), !setterFirst);
    EXPECT_FALSE(shot.Set("result"));
    EXPECT_EQ(shot.Wait(Background()), setterFirst ? "result" : ErrDeadlineExceeded.Text());
    cancel();
  }
}

TEST(WaitGroup, WaitReturnsWhenAllTasksAreDone) {
  WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    wg.Add();
    ts.emplace_back([&] {
      WaitGroup::Guard g(wg);
      std::this_thread::sleep_for(5ms);
      done++;
    });
  }
  wg.Wait();
  EXPECT_EQ(done.load(), 4);
  for (auto& t : ts) t.join();
}

TEST(Json, DumpEscapesAndNeverThrowsOnBadUtf8) {
  nlohmann::ordered_json j;
  j["b"] = "<a&b>\xe2\x80\xa8";
  j["a"] = std::string("bad\xff");
  std::string out;
  ASSERT_NO_THROW(out = DumpJSON(j));
  EXPECT_EQ(out, "{\"b\":\"\\u003ca\\u0026b\\u003e\\u2028\",\"a\":\"bad\xef\xbf\xbd\"}");
}

TEST(MaskURLPassword, MasksParsedAndUnparsedURLs) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"amqp://user:secret@host:5672/x", "amqp://user:xxxxx@host:5672/x"},
      {"amqp://host:5672", "amqp://host:5672"},
      {"amqp://user@host", "amqp://user@host"},
      {"amqp://us er:se cret@host", "amqp://xxxxx@host"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskURLPassword(c.in), c.want) << c.in;
}

struct Conn {
  virtual ~Conn() = default;
};

TEST(IsNil, HandlesAndValues) {
  std::shared_ptr<Conn> empty;
  EXPECT_TRUE(IsNil(empty));
  // A handle that is set but wraps no object.
  std::shared_ptr<Conn> wraps_null(std::shared_ptr<int>(), static_cast<Conn*>(nullptr));
  EXPECT_TRUE(IsNil(wraps_null));
  EXPECT_FALSE(IsNil(std::make_shared<Conn>()));
  EXPECT_FALSE(IsNil(0));
  EXPECT_FALSE(IsNil(std::string()));
  EXPECT_TRUE(IsNil(std::function<void()>()));
}

TEST(Headers, CaseInsensitiveAndMultiValued) {
  Headers h;
  h.Add("Allow", "GET");
  h.Add("allow", "POST");
  EXPECT_EQ(h.Values("ALLOW").size(), 2u);
  h.Set("Content-Type", "a");
  h.Set("content-type", "b");
  EXPECT_EQ(h.Get("Content-Type"), "b");
  EXPECT_EQ(h.Values("content-type").size(), 1u);
  h.Del("ALLOW");
  EXPECT_FALSE(h.Has("allow"));
}

TEST(RecordingResponseWriter, FirstStatusWinsAndWriteImplies200) {
  RecordingResponseWriter w;
  EXPECT_EQ(w.Code(), 200);
  w.WriteHeader(400);
  w.WriteHeader(500);
  EXPECT_EQ(w.Status(), 400);
  RecordingResponseWriter w2;
  w2.Write("x");
  w2.WriteHeader(500);
  EXPECT_EQ(w2.Status(), 200);
  EXPECT_EQ(w2.Body(), "x");
}

}  // namespace
}  // namespace util

namespace util {
namespace {

// A child dropped by its last owner while its parent's end is being handed on must not
// wait for that hand-over, which runs on the same thread.
TEST(Context, ChildDroppedDuringParentCancelDoesNotDeadlock) {
  auto [parent, cancel] = WithCancel(Background());
  auto holder = std::make_shared<ContextPtr>(WithCancel(parent).first);
  std::weak_ptr<Context> weak = *holder;
  parent->OnDone([holder] { holder->reset(); });
  cancel();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace util

namespace util {
namespace {

// Producers racing for the last free place: every Push that reports success has really put
// its item on the queue.
TEST(BoundedQueue, EverySuccessfulPushIsDelivered) {
  BoundedQueue<int> q(1);
  constexpr int kProducers = 8;
  constexpr int kEach = 2000;
  std::atomic<int> pushed{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (q.Push(Background(), i).Empty()) pushed++;
      }
    });
  }
  int popped = 0;
  while (popped < kProducers * kEach) {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10));
    if (!q.Pop(ctx)) break;
    cancel();
    ++popped;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(pushed.load(), kProducers * kEach);
  EXPECT_EQ(popped, pushed.load());
}

}  // namespace
}  // namespace util
