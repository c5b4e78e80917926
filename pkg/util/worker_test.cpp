#include "pkg/util/worker.h"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace util {
namespace {

using namespace std::chrono_literals;

TEST(Worker, RunsJobsInOrderOnOneThreadOfItsOwn) {
  Worker w;
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  w.Post([open] { open.wait(); });
  for (int i = 0; i < 50; ++i) {
    w.Post([&, i] {
      std::lock_guard<std::mutex> g(mu);
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
      if (i == 20) throw std::runtime_error("a job that fails ends only itself");
    });
  }
  EXPECT_EQ(w.Pending(), 51u);
  gate.set_value();
  std::promise<void> done;
  w.Post([&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  std::lock_guard<std::mutex> g(mu);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  for (auto id : threads) {
    EXPECT_EQ(id, threads[0]);
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

// What a job holds is let go once it has run, and the jobs left when the worker goes are
// dropped unrun, so that whatever they hold (a request waiting for its answer) is let go too.
TEST(Worker, LetsGoOfWhatJobsHold) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> ran = held;
  // The job running when the worker goes waits until the one behind it has been dropped.
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::shared_ptr<int> unrun(new int(0), [&gate](int* p) {
    delete p;
    gate.set_value();
  });
  {
    Worker w;
    w.Post([held = std::move(held)] {});
    std::promise<void> first;
    w.Post([&] { first.set_value(); });
    ASSERT_EQ(first.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(ran.expired());

    std::promise<void> started;
    w.Post([open, &started] {
      started.set_value();
      open.wait();
    });
    w.Post([unrun = std::move(unrun)] { ADD_FAILURE() << "ran after the worker was gone"; });
    started.get_future().wait();
    EXPECT_EQ(w.Pending(), 2u);
  }
  EXPECT_EQ(open.wait_for(0s), std::future_status::ready);
}

// The last holder of whatever owns the worker may be one of its own jobs.
TEST(Worker, MayBeDestroyedByItsOwnJob) {
  auto w = std::make_shared<Worker>();
  std::promise<void> done;
  auto finished = done.get_future();
  w->Post([w, &done]() mutable {
    w.reset();
    done.set_value();
  });
  w.reset();
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace util
