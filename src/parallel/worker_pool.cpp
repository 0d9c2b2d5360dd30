#include "parallel/worker_pool.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <new>
#include <stdexcept>

namespace tarn::parallel::detail {
namespace {

// A worker only runs chunks of arithmetic, whose deepest frames are the linear-algebra
// library's kernels (their stack temporaries stay under 128 KiB). A fixed size, rather than the
// process's stack limit (often 8 MiB, sometimes unlimited), keeps the pool's share of a capped
// address space small and the same on every machine.
constexpr std::size_t kWorkerStackBytes = std::size_t{2} << 20;

constexpr std::size_t kNoChunk = std::numeric_limits<std::size_t>::max();

// How long a worker that ran out of chunks watches for more before it sleeps. A solve hands in
// work every few hundred microseconds (the halves of a product, the Gram cache's rows), with
// the serial steps of a pass in between, which take up to a few milliseconds on large
// supports; a worker asleep at each hand-in would be woken by a system call and take tens to
// hundreds of microseconds to run again. A pool left idle longer sleeps and costs nothing.
constexpr std::chrono::microseconds kWorkerWatch{2000};
// How long a caller whose chunks are all taken watches for its job to end before it sleeps:
// the last chunks of a job end within microseconds of each other.
constexpr std::chrono::microseconds kCallerWatch{50};
constexpr int kReadsPerClockCheck = 64;

inline void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The pool's mutex is held for a few hundred nanoseconds at a time, by several threads at each
// chunk boundary. A thread that found it taken and slept in the kernel would cost a system call
// on each side and a wake-up far longer than the wait, so it tries for a while first.
constexpr int kTriesBeforeBlocking = 200;

void take(std::unique_lock<std::mutex>& lock) {
  for (int attempt = 0; attempt < kTriesBeforeBlocking; ++attempt) {
    if (lock.try_lock()) return;
    pause_briefly();
  }
  lock.lock();
}

// Set while this thread runs a chunk. A chunk that hands in a job of its own runs it inline: it
// already holds a share of the budget, and waiting for more while holding it could wait
// forever once every share is held so.
//
// Initial-exec, because the core usually lives in a module loaded at run time: there the
// default model makes the C library allocate the variable's storage in each thread at its first
// use, through malloc, which gives a worker a malloc arena of its own (64 MiB of address space
// each, enough to exhaust a capped address space, or end the process when the allocation
// fails). An initial-exec variable sits in the static TLS block that every thread is created
// with, in the small reserve the C library keeps for modules loaded later.
__attribute__((tls_model("initial-exec"))) thread_local bool running_a_chunk = false;

std::exception_ptr run_chunk(ChunkFunction function, void* context, std::size_t chunk) {
  running_a_chunk = true;
  std::exception_ptr failure;
  try {
    function(context, chunk);
  } catch (...) {
    failure = std::current_exception();
  }
  running_a_chunk = false;
  return failure;
}

// Workers take no asynchronous signal: a signal sent to the process goes to one of the
// interpreter's threads, where its handler expects to run. Faults raised by a worker's own code
// stay deliverable, so that a crash is reported as one.
void block_asynchronous_signals(sigset_t& previous) {
  sigset_t blocked;
  sigfillset(&blocked);
  for (const int synchronous : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) {
    sigdelset(&blocked, synchronous);
  }
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
}

}  // namespace

struct WorkerPool::Job {
  Job(ChunkFunction function_, void* context_, std::size_t chunks_)
      : function(function_), context(context_), chunks(chunks_), unfinished(chunks_) {}

  const ChunkFunction function;
  void* const context;
  const std::size_t chunks;
  std::size_t next = 0;      // the lowest chunk not yet claimed
  std::size_t unfinished;    // chunks claimed or not, that have not finished
  std::size_t failed_chunk = kNoChunk;
  std::exception_ptr failure;
  std::atomic<bool> finished{false};  // every chunk has finished: watched by the caller
  // The caller sleeps until the job ends or a share is handed to it. Whoever wakes it clears
  // caller_asleep, so that the next share goes to another thread.
  bool caller_asleep = false;
  bool share_handed = false;
  std::condition_variable caller_wake;
  Job* previous_open = nullptr;
  Job* next_open = nullptr;
};

// A worker asleep. It lives on the worker's own stack for as long as the worker sleeps, and the
// thread that wakes it takes it off the list, so it is woken once.
struct WorkerPool::Sleeper {
  std::condition_variable wake;
  bool woken = false;
  bool share_handed = false;
  Sleeper* next = nullptr;
};

WorkerPool::WorkerPool(std::size_t concurrency, ThreadStart start_thread)
    : start_thread_(start_thread) {
  const std::lock_guard<std::mutex> lock(mutex_);
  concurrency_ = std::max<std::size_t>(concurrency, 1);
  start_workers(concurrency_ - 1);
}

WorkerPool::~WorkerPool() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    while (sleeping_ != nullptr) wake_a_sleeper(/*share_handed=*/false);
  }
  for (const pthread_t thread : threads_) pthread_join(thread, nullptr);
}

std::size_t WorkerPool::concurrency() const { return concurrency_.load(std::memory_order_relaxed); }

std::size_t WorkerPool::workers() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

void WorkerPool::set_concurrency(std::size_t concurrency) {
  const std::lock_guard<std::mutex> lock(mutex_);
  concurrency_ = std::max<std::size_t>(concurrency, 1);
  start_workers(concurrency_ - 1);
  // A larger budget may have shares for chunks that wait, workers' or callers'.
  hand_out_free_shares();
}

void WorkerPool::start_workers(std::size_t wanted) {
  if (refused_ || threads_.size() >= wanted) return;
  // Room for every handle first, so that a worker once started is always recorded.
  try {
    threads_.reserve(wanted);
  } catch (const std::bad_alloc&) {
    refused_ = true;
    return;
  } catch (const std::length_error&) {
    refused_ = true;
    return;
  }
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    refused_ = true;
    return;
  }
  pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
  sigset_t previous;
  block_asynchronous_signals(previous);  // inherited by the workers started below
  while (threads_.size() < wanted) {
    pthread_t thread;
    if (start_thread_(&thread, &attributes, &WorkerPool::worker_main, this) != 0) {
      // Out of threads, memory or address space: the pool goes on with what it has.
      refused_ = true;
      break;
    }
    threads_.push_back(thread);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attributes);
}

void* WorkerPool::worker_main(void* pool) {
  static_cast<WorkerPool*>(pool)->work();
  return nullptr;
}

void WorkerPool::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  bool watched = false;
  while (!stopping_) {
    Job* const job = first_open_;
    std::size_t chunk = 0;
    if (job != nullptr && running_ < concurrency_ && claim(*job, chunk)) {
      lock.unlock();
      std::exception_ptr failure = run_chunk(job->function, job->context, chunk);
      take(lock);
      finish(*job, chunk, std::move(failure));
      watched = false;
      continue;
    }
    if (!watched) {
      // The mutex is let go meanwhile, so everything is judged afresh afterwards. With several
      // callers at work, the processors are theirs: a long watch would only slow them down.
      ++watching_;
      watch_for_work(lock, callers_ > 1 ? kCallerWatch : kWorkerWatch);
      --watching_;
      watched = true;
      continue;
    }
    sleep_until_woken(lock);
    watched = false;
  }
}

void WorkerPool::watch_for_work(std::unique_lock<std::mutex>& lock,
                                std::chrono::microseconds how_long,
                                const std::atomic<bool>* finished) {
  lock.unlock();
  // Only the atomics are read meanwhile: a dozen threads taking the mutex whenever anything
  // changed would queue on it behind the one thread that can use the change.
  const auto claimable = [this] {
    return unclaimed_.load(std::memory_order_relaxed) > 0 &&
           running_.load(std::memory_order_relaxed) < concurrency_.load(std::memory_order_relaxed);
  };
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    for (int read = 0; read < kReadsPerClockCheck; ++read) {
      pause_briefly();
      // Whoever holds the mutex now is claiming or finishing: watch on rather than queue.
      if ((claimable() || (finished != nullptr && finished->load(std::memory_order_relaxed))) &&
          lock.try_lock()) {
        return;
      }
    }
    // A full budget has no share for a worker: watching would only take a processor from the
    // threads that hold one.
    if (finished == nullptr &&
        running_.load(std::memory_order_relaxed) >= concurrency_.load(std::memory_order_relaxed)) {
      break;
    }
    if (std::chrono::steady_clock::now() - start > how_long) break;
  }
  take(lock);
}

void WorkerPool::run(std::size_t chunks, ChunkFunction function, void* context) {
  if (chunks == 0) return;
  if (chunks == 1 || running_a_chunk) {
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) function(context, chunk);
    return;
  }
  Job job(function, context, chunks);
  std::unique_lock<std::mutex> lock(mutex_);
  ++callers_;
  open(job);

  bool watched = false;
  while (job.unfinished > 0) {
    std::size_t chunk = 0;
    if (running_ < concurrency_ && claim(job, chunk)) {
      // This thread holds a share now; whatever else is free goes to threads that sleep. Cheap
      // when nothing is: the first test fails.
      hand_out_free_shares();
      lock.unlock();
      std::exception_ptr failure = run_chunk(function, context, chunk);
      take(lock);
      finish(job, chunk, std::move(failure));
      watched = false;
      continue;
    }
    // Every chunk of this job is taken, or the budget is: wait for the job to finish, or for a
    // share to come free while chunks of it are left. The share this thread held until now may
    // serve another job. The last chunks of a job usually end within microseconds of each
    // other, so the caller watches for that first.
    hand_out_free_shares();
    if (!watched) {
      watch_for_work(lock, kCallerWatch, &job.finished);
      watched = true;
      continue;
    }
    sleep_until_called(lock, job);
    watched = false;
  }
  // The share this thread last held is free now; another job may be waiting for it.
  hand_out_free_shares();
  --callers_;
  lock.unlock();
  if (job.failure) std::rethrow_exception(job.failure);
}

bool WorkerPool::claim(Job& job, std::size_t& chunk) {
  if (job.next >= job.chunks) return false;
  chunk = job.next++;
  unclaimed_.fetch_sub(1, std::memory_order_relaxed);
  if (job.next == job.chunks) close(job);
  ++running_;
  return true;
}

void WorkerPool::finish(Job& job, std::size_t chunk, std::exception_ptr failure) {
  --running_;
  if (failure) {
    // Chunks are claimed in ascending order, so every chunk below this one has begun; keeping
    // the lowest failure gives what the chunks run one after another would have thrown.
    if (chunk < job.failed_chunk) {
      job.failed_chunk = chunk;
      job.failure = std::move(failure);
    }
    if (job.next < job.chunks) {
      unclaimed_.fetch_sub(job.chunks - job.next, std::memory_order_relaxed);
      job.unfinished -= job.chunks - job.next;
      job.next = job.chunks;
      close(job);
    }
  }
  // The caller waits for this under the same mutex, so the job outlives this call.
  if (--job.unfinished == 0) {
    job.finished.store(true, std::memory_order_relaxed);
    if (job.caller_asleep) {
      job.caller_asleep = false;
      job.caller_wake.notify_one();
    }
  }
}

// A share is free when it is neither running a chunk, nor handed to a thread on its way, nor
// about to be taken by a watching worker; it is wanted while more chunks wait unclaimed than
// those threads will take. An asleep worker can serve any job; without one, the asleep caller
// of the oldest waiting job serves its own.
void WorkerPool::hand_out_free_shares() {
  for (;;) {
    const std::size_t coming = promised_ + watching_;
    if (running_ + coming >= concurrency_ || unclaimed_ <= coming) return;
    if (sleeping_ != nullptr) {
      wake_a_sleeper(/*share_handed=*/true);
      ++promised_;
      continue;
    }
    Job* job = first_open_;
    while (job != nullptr && !job->caller_asleep) job = job->next_open;
    if (job == nullptr) return;
    job->caller_asleep = false;
    job->share_handed = true;
    ++promised_;
    job->caller_wake.notify_one();
  }
}

void WorkerPool::wake_a_sleeper(bool share_handed) {
  Sleeper& sleeper = *sleeping_;
  sleeping_ = sleeper.next;
  sleeper.woken = true;
  sleeper.share_handed = share_handed;
  // Under the mutex: the sleeper cannot leave its wait, and so cannot end the record, before
  // this returns.
  sleeper.wake.notify_one();
}

void WorkerPool::sleep_until_woken(std::unique_lock<std::mutex>& lock) {
  Sleeper me;
  me.next = sleeping_;
  sleeping_ = &me;
  while (!me.woken) me.wake.wait(lock);
  if (me.share_handed) --promised_;
}

void WorkerPool::sleep_until_called(std::unique_lock<std::mutex>& lock, Job& job) {
  job.caller_asleep = true;
  while (job.caller_asleep) job.caller_wake.wait(lock);
  if (job.share_handed) {
    job.share_handed = false;
    --promised_;
  }
}

void WorkerPool::open(Job& job) {
  unclaimed_.fetch_add(job.chunks, std::memory_order_relaxed);
  job.previous_open = last_open_;
  job.next_open = nullptr;
  (last_open_ != nullptr ? last_open_->next_open : first_open_) = &job;
  last_open_ = &job;
}

void WorkerPool::close(Job& job) {
  (job.previous_open != nullptr ? job.previous_open->next_open : first_open_) = job.next_open;
  (job.next_open != nullptr ? job.next_open->previous_open : last_open_) = job.previous_open;
  job.previous_open = job.next_open = nullptr;
}

}  // namespace tarn::parallel::detail
