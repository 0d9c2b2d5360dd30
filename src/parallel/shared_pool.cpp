// The one worker pool of the process, and the decision to use it or to run inline.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <new>

#include "parallel/pool_size.hpp"
#include "parallel/worker_pool.hpp"
#include "tarn/parallel.hpp"

namespace tarn::parallel {
namespace {

std::atomic<int> override_workers{0};
std::atomic<int> default_workers{0};  // 0 until first computed

// The pool is made by the first call that needs it and never destroyed: calls may still be
// running on daemon threads while the process exits, and a pool torn down under them, or one
// whose destructor waits for their chunks, would crash or hang the exit.
std::atomic<detail::WorkerPool*> shared_pool{nullptr};
std::atomic<bool> pool_requested{false};

// A child made by fork() has only the thread that forked. It inherits the pool's record of its
// workers, of the chunks they were running and possibly a lock one of them held, but none of
// the workers, so once this process may have a pool its forked children never touch it: every
// chunk runs inline on the calling thread. Chunk boundaries depend on the problem size alone,
// so the child's results have the parent's bits. One thread per child is also what a pool of
// forked worker processes wants, rather than a pool per process competing for the same
// processors.
//
// Every thread that asks for the pool registers the child handler before it may find the pool
// requested, so a child that inherits a requested pool always has the flag set, also when the
// fork came while another thread was making the pool. A process that forks before it has used
// the pool has no pool to lose, and its children make pools of their own. The flag is inherited
// by a child's own children.
std::atomic<bool> pool_lost{false};
std::atomic<bool> fork_handler_registered{false};

void lose_pool_in_child() { pool_lost.store(true, std::memory_order_relaxed); }

// Without the handler a child could wait forever for workers it does not have, so a process
// that cannot register it never uses a pool. Threads that arrive together may each register it;
// the handler only sets a flag, so once or twice is the same.
bool fork_handler_in_place() {
  if (fork_handler_registered.load(std::memory_order_acquire)) return true;
  if (pthread_atfork(nullptr, nullptr, lose_pool_in_child) != 0) return false;
  fork_handler_registered.store(true, std::memory_order_release);
  return true;
}

// Made without a lock: a lock could be held by another thread at a fork, and the child could
// then never take it. The pool is published before its workers start, so that a call arriving
// meanwhile hands its chunks to the pool, inside its budget, rather than running them beside it;
// a call that finds the pool requested but not yet published waits the few microseconds until
// it is.
detail::WorkerPool* shared_pool_of(int size) {
  if (!fork_handler_in_place()) {
    lose_pool_in_child();
    return nullptr;
  }
  for (;;) {
    if (detail::WorkerPool* const pool = shared_pool.load(std::memory_order_acquire)) return pool;
    if (!pool_requested.exchange(true, std::memory_order_acq_rel)) break;
    sched_yield();
  }
  detail::WorkerPool* pool = nullptr;
  try {
    pool = new detail::WorkerPool(1);
  } catch (const std::bad_alloc&) {
    // Nothing started: this call runs inline, and a later one (or one waiting now) tries again.
    pool_requested.store(false, std::memory_order_release);
    return nullptr;
  }
  shared_pool.store(pool, std::memory_order_release);
  pool->set_concurrency(static_cast<std::size_t>(size));
  return pool;
}

detail::WorkerPool* usable_pool(int size) {
  if (pool_lost.load(std::memory_order_relaxed)) return nullptr;
  detail::WorkerPool* pool = shared_pool.load(std::memory_order_acquire);
  if (pool == nullptr) pool = shared_pool_of(size);
  if (pool != nullptr && pool->concurrency() != static_cast<std::size_t>(size)) {
    pool->set_concurrency(static_cast<std::size_t>(size));
  }
  return pool;
}

}  // namespace

int worker_count() {
  const int forced = override_workers.load(std::memory_order_relaxed);
  if (forced > 0) return forced;
  // Threads that arrive together may each compute the same count. A function-local static would
  // make them wait instead, and a child forked while another thread was inside its guard would
  // wait for that thread forever.
  int workers = default_workers.load(std::memory_order_relaxed);
  if (workers == 0) {
    workers = detail::default_pool_size();
    default_workers.store(workers, std::memory_order_relaxed);
  }
  return workers;
}

void set_worker_count(int workers) {
  override_workers.store(workers > 0 ? workers : 0, std::memory_order_relaxed);
}

namespace detail {

void run_chunks(std::size_t chunks, ChunkFunction function, void* context) {
  WorkerPool* const pool = chunks > 1 && worker_count() > 1 ? usable_pool(worker_count()) : nullptr;
  if (pool == nullptr) {
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) function(context, chunk);
    return;
  }
  pool->run(chunks, function, context);
}

}  // namespace detail
}  // namespace tarn::parallel
