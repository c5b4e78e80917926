#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/context.h"
#include "util/error.h"
#include "util/http.h"
#include "util/json.h"
#include "util/nil.h"
#include "util/queue.h"
#include "util/url.h"
#include "util/waitgroup.h"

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

// Once full, a take lets a waiting producer in only when the queue has drained to half, has
// been full for the hold, or the take before was the hold or longer ago. A producer that comes
// meanwhile waits too rather than overtaking one already waiting.
struct FullQueueCase {
  const char* name;
  std::chrono::milliseconds before_filling;  // clock moved after the first three items
  std::chrono::milliseconds before_take;     // clock moved after the fourth
  bool in_after_one_take;
};

void PrintTo(const FullQueueCase& c, std::ostream* os) { *os << c.name; }

class FullQueue : public ::testing::TestWithParam<FullQueueCase> {};

TEST_P(FullQueue, LetsWaitingProducersIn) {
  const auto& c = GetParam();
  auto clock = std::make_shared<FakeClock>();
  BoundedQueue<int> q(4, clock);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(q.Push(Background(), i).Empty());
  clock->Advance(c.before_filling);
  ASSERT_TRUE(q.Push(Background(), 4).Empty());
  std::atomic<bool> pushed{false};
  std::thread waiter([&] {
    EXPECT_TRUE(q.Push(Background(), 5).Empty());
    pushed = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pushed.load());
  clock->Advance(c.before_take);
  EXPECT_EQ(q.Pop(Background()), 1);
  if (c.in_after_one_take) {
    for (int i = 0; i < 500 && !pushed.load(); ++i) std::this_thread::sleep_for(10ms);
    if (!pushed.load()) {
      ADD_FAILURE() << "the take did not let the waiting producer in";
      q.Close();
    }
    waiter.join();
    if (!pushed.load()) return;
  } else {
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(pushed.load()) << "let in before the queue drained to half";
    auto [ctx, cancel] = WithTimeout(Background(), 20ms);
    EXPECT_TRUE(q.Push(ctx, 99) == ErrDeadlineExceeded) << "a newcomer overtook the waiting producer";
    EXPECT_EQ(q.Pop(Background()), 2);
    waiter.join();
  }
  EXPECT_TRUE(pushed.load());
  std::vector<int> rest;
  while (q.Size() > 0) rest.push_back(*q.Pop(Background()));
  std::vector<int> want{2, 3, 4, 5};
  if (!c.in_after_one_take) want.erase(want.begin());
  EXPECT_EQ(rest, want);
  // No longer full: a push goes straight in although nothing was taken since.
  ASSERT_TRUE(q.Push(Background(), 6).Empty());
}

INSTANTIATE_TEST_SUITE_P(
    BoundedQueue, FullQueue,
    ::testing::Values(FullQueueCase{"FastTakesWaitForHalf", 0ms, 9ms, false},
                      FullQueueCase{"FullForTheHold", 0ms, 10ms, true},
                      FullQueueCase{"SlowTakesLetInAtOnce", 10ms, 0ms, true}),
    [](const auto& info) { return std::string(info.param.name); });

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
  shot.Set(1);
  shot.Set(2);
  EXPECT_EQ(shot.Wait(Background()), 1);
  cancel();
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
