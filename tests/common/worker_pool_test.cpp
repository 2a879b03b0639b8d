// The pool that runs operations: every job runs, on no more threads than its bound, and the
// threads of a burst are kept for the next.
#include "common/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace halvorn::testing {
namespace {

TEST(WorkerPool, RunsEveryJobOnBoundedKeptThreads) {
  constexpr int kBound = 4;
  constexpr int kJobs = 64;
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::thread::id> threads;
  int running = 0, peak = 0, finished = 0;
  bool release = false;
  {
    WorkerPool pool(kBound);
    const auto job = [&] {
      std::unique_lock<std::mutex> lock(mu);
      threads.insert(std::this_thread::get_id());
      peak = std::max(peak, ++running);
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      --running;
      ++finished;
      cv.notify_all();
    };
    for (int i = 0; i < kJobs; ++i) pool.Post(job);
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return running == kBound; });
      release = true;
    }
    cv.notify_all();
    // A second burst, after the first has drained, runs on the same threads.
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return finished == kJobs; });
    lock.unlock();
    for (int i = 0; i < kJobs; ++i) pool.Post(job);
  }  // the pool's end runs what is still queued
  EXPECT_EQ(finished, 2 * kJobs);
  EXPECT_EQ(peak, kBound);
  EXPECT_EQ(threads.size(), static_cast<size_t>(kBound));
}

}  // namespace
}  // namespace halvorn::testing
