// The worker pool: every chunk run exactly once whoever hands in the job, a budget of running
// chunks shared by every caller, no share left free while a thread that could use it sleeps,
// workers the system refuses, failures in chunks, and the pool's size as the environment sets
// it.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "parallel/pool_size.hpp"
#include "parallel/worker_pool.hpp"
#include "tarn/parallel.hpp"

namespace {

using tarn::parallel::detail::WorkerPool;

// Runs `body(chunk)` for every chunk of a job on `pool`.
template <class Body>
void run_job(WorkerPool& pool, std::size_t chunks, Body& body) {
  pool.run(
      chunks, [](void* context, std::size_t chunk) { (*static_cast<Body*>(context))(chunk); },
      &body);
}

// Which thread ran each chunk, and how often each chunk ran.
struct ChunkRecord {
  explicit ChunkRecord(std::size_t chunks) : runs(chunks) {
    for (auto& count : runs) count = 0;
  }
  std::vector<std::atomic<int>> runs;
  void operator()(std::size_t chunk) { runs[chunk].fetch_add(1); }
  bool each_ran_once() const {
    return std::all_of(runs.begin(), runs.end(), [](const std::atomic<int>& r) { return r == 1; });
  }
};

// Counts the chunks running at once and keeps the largest count seen. Each chunk waits a
// little, so that chunks of different threads overlap whenever the pool lets them.
struct OverlapProbe {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  void operator()(std::size_t) {
    const int now = running.fetch_add(1) + 1;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    running.fetch_sub(1);
  }
};

// Chunks that each wait, up to a time limit, until `expected` of them run at the same moment:
// they all meet only if the pool gives each of them a share at once.
class Meeting {
 public:
  explicit Meeting(int expected) : expected_(expected) {}
  void arrive_and_wait() {
    arrived_.fetch_add(1);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (arrived_.load() < expected_) {
      if (std::chrono::steady_clock::now() > give_up) {
        missed_ = true;
        return;
      }
      std::this_thread::yield();
    }
  }
  bool everyone_met() const { return !missed_.load() && arrived_.load() >= expected_; }

 private:
  const int expected_;
  std::atomic<int> arrived_{0};
  std::atomic<bool> missed_{false};
};

// Chunks that wait until the gate opens: they hold their shares meanwhile.
struct Gate {
  std::atomic<bool> open{false};
  void wait() const {
    while (!open.load()) std::this_thread::yield();
  }
};

// pthread_create as the system answers when it has no thread to give: a pool of callers only.
int refuse_every_thread(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) {
  return EAGAIN;
}

// Long enough for a thread that found no share to stop watching and fall asleep.
void let_waiting_callers_fall_asleep() {
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

// ---------------------------------------------------------------------------------------------
// Every chunk exactly once, and a pool of concurrency - 1 workers

class PoolSizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PoolSizes, EveryChunkRunsOnceForEachOfManyCallers) {
  WorkerPool pool(GetParam());
  EXPECT_EQ(pool.workers(), GetParam() - 1);
  constexpr std::size_t kCallers = 12, kJobs = 20;
  std::vector<std::thread> callers;
  std::atomic<bool> all_once{true};
  for (std::size_t t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      for (std::size_t j = 0; j < kJobs; ++j) {
        ChunkRecord record(1 + (t * 7 + j * 5) % 40);
        run_job(pool, record.runs.size(), record);
        if (!record.each_ran_once()) all_once = false;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_TRUE(all_once);
  EXPECT_EQ(pool.workers(), GetParam() - 1);  // callers never add workers
}

INSTANTIATE_TEST_SUITE_P(Concurrency, PoolSizes, ::testing::Values(1, 2, 3, 8),
                         [](const auto& info) { return "Of" + std::to_string(info.param); });

// However many threads hand in work, no more chunks run at once than the pool's size.
TEST(WorkerPoolBudget, ManyCallersShareOneBudget) {
  WorkerPool pool(3);
  OverlapProbe probe;
  std::vector<std::thread> callers;
  for (int t = 0; t < 10; ++t) {
    callers.emplace_back([&] {
      for (int j = 0; j < 5; ++j) run_job(pool, 12, probe);
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_LE(probe.most.load(), 3);
  EXPECT_GE(probe.most.load(), 2);  // and the workers did help
}

TEST(WorkerPoolBudget, GrowsWhenTheSizeIsRaisedAndNeverStopsAWorker) {
  WorkerPool pool(2);
  EXPECT_EQ(pool.workers(), 1u);
  pool.set_concurrency(5);
  EXPECT_EQ(pool.workers(), 4u);
  pool.set_concurrency(2);
  EXPECT_EQ(pool.workers(), 4u);
  OverlapProbe probe;
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&] { run_job(pool, 16, probe); });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_LE(probe.most.load(), 2);
}

// A job of a single chunk runs on its caller's thread without a share, as the caller's serial
// steps between jobs do: it is not held back by a full budget.
TEST(WorkerPoolBudget, AJobOfOneChunkRunsBesideAFullBudget) {
  WorkerPool pool(2, &refuse_every_thread);
  Gate gate;
  auto held = [&](std::size_t) { gate.wait(); };
  std::vector<std::thread> holders;
  for (int t = 0; t < 2; ++t) holders.emplace_back([&] { run_job(pool, 2, held); });
  std::atomic<bool> single_ran{false};
  auto single = [&](std::size_t) { single_ran = true; };
  std::thread small_job([&] { run_job(pool, 1, single); });
  small_job.join();
  EXPECT_TRUE(single_ran);
  gate.open = true;
  for (std::thread& holder : holders) holder.join();
}

// ---------------------------------------------------------------------------------------------
// Wake-ups: no share stays free while a thread that could use it sleeps

// A budget raised while a caller sleeps for a share wakes that caller: here it has no worker
// to wait for, and the caller holding the only share waits for the sleeper's chunk.
TEST(WorkerPoolWakeUps, ARaisedBudgetWakesACallerAsleepForAShare) {
  WorkerPool pool(1, &refuse_every_thread);
  Meeting meeting(2);
  auto meet = [&](std::size_t chunk) {
    if (chunk == 0) meeting.arrive_and_wait();
  };
  std::thread first([&] { run_job(pool, 2, meet); });
  let_waiting_callers_fall_asleep();
  std::thread second([&] { run_job(pool, 2, meet); });
  let_waiting_callers_fall_asleep();
  pool.set_concurrency(2);
  first.join();
  second.join();
  EXPECT_TRUE(meeting.everyone_met());
}

// Two shares that come free together wake two sleeping callers, not the same one twice: the
// two callers' chunks can only meet if both get a share.
TEST(WorkerPoolWakeUps, TwoSharesFreedTogetherWakeTwoCallers) {
  for (int round = 0; round < 10; ++round) {
    WorkerPool pool(2, &refuse_every_thread);
    Gate gate;
    auto held = [&](std::size_t chunk) {
      if (chunk == 0) gate.wait();
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) threads.emplace_back([&] { run_job(pool, 2, held); });
    let_waiting_callers_fall_asleep();
    Meeting meeting(2);
    auto meet = [&](std::size_t chunk) {
      if (chunk == 0) meeting.arrive_and_wait();
    };
    for (int t = 0; t < 2; ++t) threads.emplace_back([&] { run_job(pool, 2, meet); });
    let_waiting_callers_fall_asleep();
    gate.open = true;  // both holders end their jobs together, freeing both shares
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(meeting.everyone_met()) << "round " << round;
  }
}

// ---------------------------------------------------------------------------------------------
// Threads the system refuses

// pthread_create that succeeds for the first `allowed` workers and then fails as the system
// does when it has no thread, memory or address space to give.
std::atomic<int> threads_allowed{0};
std::atomic<int> threads_asked{0};
int rationed_start(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                   void* argument) {
  threads_asked.fetch_add(1);
  if (threads_allowed.fetch_sub(1) <= 0) return EAGAIN;
  return pthread_create(thread, attributes, start, argument);
}

class RefusedThreads : public ::testing::TestWithParam<int> {};

// The pool goes on with the workers it got, none included, and a pool that was refused a
// thread asks for no more. Destroying it joins exactly the workers it has (no hang).
TEST_P(RefusedThreads, ThePoolRunsOnWhatItGot) {
  const int allowed = GetParam();
  threads_allowed = allowed;
  threads_asked = 0;
  {
    WorkerPool pool(6, &rationed_start);
    EXPECT_EQ(pool.workers(), static_cast<std::size_t>(allowed));
    EXPECT_EQ(threads_asked.load(), allowed + 1);
    std::vector<std::thread> callers;
    std::atomic<bool> all_once{true};
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&] {
        for (std::size_t chunks : {2, 9, 33}) {
          ChunkRecord record(chunks);
          run_job(pool, chunks, record);
          if (!record.each_ran_once()) all_once = false;
        }
      });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_TRUE(all_once);
    threads_allowed = 100;
    pool.set_concurrency(8);
    EXPECT_EQ(pool.workers(), static_cast<std::size_t>(allowed));
    EXPECT_EQ(threads_asked.load(), allowed + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Allowed, RefusedThreads, ::testing::Values(0, 1, 3),
                         [](const auto& info) { return std::to_string(info.param); });

// ---------------------------------------------------------------------------------------------
// Failures in chunks

struct ChunkFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Several chunks throw; the caller gets the exception of the lowest of them, as a loop over
// the chunks in order would throw it, on every pool size and with other callers at work.
TEST(WorkerPoolFailures, TheLowestFailingChunkIsRethrown) {
  for (const std::size_t size : {1, 2, 4, 8}) {
    WorkerPool pool(size);
    std::vector<std::thread> callers;
    std::atomic<int> right{0};
    for (int t = 0; t < 6; ++t) {
      callers.emplace_back([&, t] {
        const std::size_t first_failure = 3 + static_cast<std::size_t>(t);
        auto body = [&](std::size_t chunk) {
          if (chunk == first_failure || chunk == first_failure + 4 || chunk == 30) {
            throw ChunkFailure("chunk " + std::to_string(chunk));
          }
        };
        try {
          run_job(pool, 40, body);
        } catch (const ChunkFailure& failure) {
          if (failure.what() == "chunk " + std::to_string(first_failure)) right.fetch_add(1);
        }
      });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(right.load(), 6) << "pool of " << size;
    ChunkRecord record(17);  // still serves jobs afterwards
    run_job(pool, 17, record);
    EXPECT_TRUE(record.each_ran_once());
  }
}

// A chunk that splits its own work runs it inline: with every share of the budget held by such
// chunks, waiting for another share would never end.
TEST(WorkerPoolNesting, AChunkThatSplitsItsWorkRunsItInline) {
  WorkerPool pool(2);
  std::atomic<int> inner_runs{0};
  auto inner = [&](std::size_t) { inner_runs.fetch_add(1); };
  auto outer = [&](std::size_t) { run_job(pool, 5, inner); };
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) callers.emplace_back([&] { run_job(pool, 6, outer); });
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(inner_runs.load(), 4 * 6 * 5);
}

// ---------------------------------------------------------------------------------------------
// The process-wide pool behind for_each_chunk

// Every index of the range is visited once, in chunks whose bounds depend on the sizes alone.
TEST(ForEachChunk, CoversTheRangeInFixedChunksOnEveryPoolSize) {
  struct Guard {
    ~Guard() { tarn::parallel::set_worker_count(0); }
  } guard;
  for (const int workers : {1, 3, 8}) {
    tarn::parallel::set_worker_count(workers);
    for (const std::size_t total : {1, 7, 64, 1000}) {
      for (const std::size_t chunk : {0, 1, 7, 64, 5000}) {
        std::vector<std::atomic<int>> visits(total);
        for (auto& v : visits) v = 0;
        std::atomic<bool> bounds_right{true};
        const std::size_t length = chunk == 0 ? total : chunk;
        tarn::parallel::for_each_chunk(total, chunk, [&](std::size_t begin, std::size_t end) {
          if (begin % length != 0 || end != std::min(begin + length, total)) bounds_right = false;
          for (std::size_t i = begin; i < end; ++i) visits[i].fetch_add(1);
        });
        EXPECT_TRUE(bounds_right) << workers << " " << total << " " << chunk;
        EXPECT_TRUE(std::all_of(visits.begin(), visits.end(),
                                [](const std::atomic<int>& v) { return v == 1; }))
            << workers << " " << total << " " << chunk;
      }
    }
  }
}

// With a pool of one there is no pool: each call runs its chunks on its own thread, as a
// numerical library set to one thread per call does, so callers on several threads compute side
// by side rather than one at a time.
TEST(ForEachChunk, APoolOfOneRunsEveryCallerOnItsOwnThread) {
  struct Guard {
    ~Guard() { tarn::parallel::set_worker_count(0); }
  } guard;
  tarn::parallel::set_worker_count(1);
  constexpr int kCallers = 6;
  Meeting meeting(kCallers);
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&] {
      tarn::parallel::for_each_chunk(4, 2, [&](std::size_t begin, std::size_t) {
        if (begin == 0) meeting.arrive_and_wait();
      });
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_TRUE(meeting.everyone_met());
}

// Callers that arrive while the first of them is making the pool hand their chunks to it too,
// within its budget, instead of running them beside it. (Each test runs in a process of its
// own under CTest, so this is the pool's first use.)
TEST(ForEachChunk, CallersArrivingWhileThePoolIsMadeKeepToItsBudget) {
  struct Guard {
    ~Guard() { tarn::parallel::set_worker_count(0); }
  } guard;
  tarn::parallel::set_worker_count(3);
  OverlapProbe probe;
  std::atomic<bool> go{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 12; ++t) {
    callers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      tarn::parallel::for_each_chunk(6, 1, [&](std::size_t begin, std::size_t) { probe(begin); });
    });
  }
  go = true;
  for (std::thread& caller : callers) caller.join();
  EXPECT_LE(probe.most.load(), 3);
}

// ---------------------------------------------------------------------------------------------
// The size the environment gives

class EnvironmentRestorer {
 public:
  EnvironmentRestorer() {
    if (const char* value = std::getenv("OMP_NUM_THREADS")) saved_ = value;
  }
  ~EnvironmentRestorer() {
    if (saved_) {
      setenv("OMP_NUM_THREADS", saved_->c_str(), 1);
    } else {
      unsetenv("OMP_NUM_THREADS");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(DefaultPoolSize, ReadsTheFirstCountOfOmpNumThreads) {
  const EnvironmentRestorer restorer;
  unsetenv("OMP_NUM_THREADS");
  const int processors = tarn::parallel::detail::default_pool_size();
  ASSERT_GE(processors, 1);
  struct Case {
    const char* value;
    int size;
  };
  const Case cases[] = {
      {"3", 3},      {" 5 ", 5},       {"4,2", 4},        {"12, 1", 12},
      {"1", 1},      {"0", processors}, {"", processors}, {"abc", processors},
      {"-2", processors}, {"2x", processors}, {"99999999999999", 1 << 20},
  };
  for (const Case& c : cases) {
    setenv("OMP_NUM_THREADS", c.value, 1);
    EXPECT_EQ(tarn::parallel::detail::default_pool_size(), c.size) << '"' << c.value << '"';
  }
}

}  // namespace
