// A pool of worker threads shared by every thread that hands it work.
//
// A job is a count of chunks and a function that runs one chunk by its index. The thread that
// hands in a job runs its chunks too, claiming them one at a time in ascending order alongside
// the workers, and returns once every chunk has finished. Each chunk is run whole by exactly one
// thread, so whatever a chunk computes does not depend on how many threads shared the job, nor
// on how many jobs ran at once.
//
// At most `concurrency` chunks run at any moment, summed over all jobs: the callers of several
// jobs share that budget with the workers instead of each bringing threads of its own. The pool
// holds concurrency - 1 workers, so that a lone caller and its workers fill the budget. Two
// kinds of job run inline on the calling thread, without a share: a job of a single chunk,
// which is no more work than the caller's own serial steps between jobs, and a job handed in by
// a chunk, which runs on the share its chunk already holds.
//
// No share is left idle while a thread that could use it sleeps: whenever a share comes free,
// or the budget grows, while chunks wait, an asleep worker (which serves any job) or else the
// asleep caller of a waiting job (which serves its own) is woken for it. Each wake-up goes to a
// thread of its own, so two shares that come free together wake two threads.
//
// A worker costs its stack and nothing more. It allocates nothing from the C library's heap,
// since a thread's first allocation there reserves a malloc arena of its own (64 MiB of address
// space, which 63 workers under an address-space cap cannot afford): its state lives on its
// stack and in the pool, the flag it keeps while in a chunk is in static thread-local storage,
// and the chunks the core hands in allocate nothing.
//
// Workers are started with the given start function (pthread_create unless a test says
// otherwise). A thread the system refuses is not an error: the pool carries on with the workers
// it has, none at all included, and then the callers run every chunk themselves. It never
// retries a refused thread.
//
// Why a pool of its own rather than a library's: GNU OpenMP gives every thread that opens a
// parallel region a team of its own, so concurrent callers multiplied the workers, and it ends
// the process when it cannot start a thread. Eigen's thread pool starts its threads in its
// constructor with std::thread; when one is refused the exception leaves workers already
// running over a half-built pool, which then asserts, crashes or hangs on destruction (tried
// with the third of four threads refused). oneTBB would be a runtime library for the wheel to
// carry, with its own rules for forked children. What the core needs is small: a shared budget,
// callers that work on their own chunks, chunks claimed in order, and no failure over a thread.
//
// Only pools made by tests are ever destroyed; the process-wide one lives until the process
// ends. Destroying a pool that still has a job is a broken invariant of its owner.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <vector>

#include "tarn/parallel.hpp"

namespace tarn::parallel::detail {

// The signature of pthread_create.
using ThreadStart = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t concurrency, ThreadStart start_thread = &pthread_create);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs run(context, c) for every c in [0, chunks) and returns when all have finished. If
  // chunks throw, the exception of the lowest such chunk is rethrown, as a loop over the chunks
  // in order would have thrown it; chunks not yet begun by then are skipped.
  void run(std::size_t chunks, ChunkFunction run, void* context);

  // Sets the budget of chunks running at once, starting workers up to concurrency - 1 if the
  // pool has fewer (and the system has not refused one before). Never stops a worker.
  void set_concurrency(std::size_t concurrency);

  std::size_t concurrency() const;
  std::size_t workers() const;

 private:
  struct Job;
  struct Sleeper;

  static void* worker_main(void* pool);
  void work();
  // Lets the mutex go and watches until a chunk could be claimed, `finished` (if given) is set,
  // or `how_long` has passed, then takes the mutex again. A worker stops watching as soon
  // as the budget is full, since nothing could then be handed to it.
  void watch_for_work(std::unique_lock<std::mutex>& lock, std::chrono::microseconds how_long,
                      const std::atomic<bool>* finished = nullptr);
  void start_workers(std::size_t wanted);  // with mutex_ held
  bool claim(Job& job, std::size_t& chunk);
  void finish(Job& job, std::size_t chunk, std::exception_ptr failure);
  // The calls below are made with mutex_ held.
  // Wakes sleeping threads for the shares that are free while chunks wait unclaimed.
  void hand_out_free_shares();
  // Takes the worker that fell asleep last off the list and wakes it; `share_handed` says
  // whether it is woken for a share, which then counts as promised.
  void wake_a_sleeper(bool share_handed);
  // Puts this worker to sleep until another thread wakes it.
  void sleep_until_woken(std::unique_lock<std::mutex>& lock);
  // Puts the caller of `job` to sleep until its job ends or a share is handed to it.
  void sleep_until_called(std::unique_lock<std::mutex>& lock, Job& job);
  void open(Job& job);
  void close(Job& job);

  const ThreadStart start_thread_;
  mutable std::mutex mutex_;
  std::vector<pthread_t> threads_;
  bool refused_ = false;   // the system refused a worker: start no more
  bool stopping_ = false;  // set by the destructor
  // Changed under mutex_ only; atomic so that a thread watching for work can read them.
  std::atomic<std::size_t> concurrency_{1};
  std::atomic<std::size_t> running_{0};  // chunks running now, over all jobs
  // Chunks of open jobs not yet claimed; changed under mutex_, read by watching threads.
  std::atomic<std::size_t> unclaimed_{0};
  // Shares handed to threads woken for them that have not yet taken the mutex again, and the
  // workers watching for work, which take a share unasked: neither needs another wake-up.
  std::size_t promised_ = 0;
  std::size_t watching_ = 0;
  Sleeper* sleeping_ = nullptr;  // workers asleep, the last to fall asleep first
  std::size_t callers_ = 0;      // threads inside run()
  // Jobs with chunks not yet claimed, oldest first: workers serve the oldest.
  Job* first_open_ = nullptr;
  Job* last_open_ = nullptr;
};

}  // namespace tarn::parallel::detail
