#include "tarn/parallel.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tarn::parallel {
namespace {

std::atomic<int> override_workers{0};
std::atomic<int> default_workers{0};  // 0 until first computed

// A child made by fork() inherits the OpenMP runtime's record of the parent's team but none of
// its threads, and GNU OpenMP waits for them forever at the child's first parallel region; it
// offers no way to drop the record or to start afresh. So once this process may have a team,
// its forked children hand the pool nothing: every chunk runs inline on the calling thread.
// Chunk boundaries depend on the problem size alone, so the child's results have the parent's
// bits. One thread per child is also what a pool of forked worker processes wants, rather than
// a team per process competing for the same processors.
//
// The child handler is registered at the first use of the pool, before any team can exist, and
// not earlier: a process that forks before it has used the pool has no team to lose, and its
// children start teams of their own. The flag is inherited by a child's own children.
std::atomic<bool> pool_lost{false};
std::atomic<bool> fork_handler_requested{false};
std::atomic<bool> fork_handler_registered{false};

void lose_pool_in_child() { pool_lost.store(true, std::memory_order_relaxed); }

// quota / period processors, rounded up. The kernel accepts quotas up to 2^44 us over periods
// down to 1000 us, a ratio past the range of int, and converting such a double (or a NaN) to int
// would be undefined; any quota that large is no limit on this machine anyway.
int whole_processors(double quota, double period) {
  constexpr int kLargestCount = 1 << 20;
  const double ratio = std::ceil(quota / period);
  return ratio <= kLargestCount ? static_cast<int>(ratio) : kLargestCount;
}

// CPU quota of the control group, as a whole number of processors rounded up; 0 when there is
// no quota (or it cannot be read). Covers cgroup v2 (cpu.max) and v1 (cfs quota and period).
int cgroup_cpu_limit() {
  {
    std::ifstream cpu_max("/sys/fs/cgroup/cpu.max");
    std::string quota;
    double period = 0;
    if (cpu_max >> quota >> period && quota != "max" && period > 0) {
      const double q = std::atof(quota.c_str());
      if (q > 0) return whole_processors(q, period);
    }
  }
  std::ifstream quota_file("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
  std::ifstream period_file("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
  double quota = 0, period = 0;
  if (quota_file >> quota && period_file >> period && quota > 0 && period > 0) {
    return whole_processors(quota, period);
  }
  return 0;
}

int default_worker_count() {
  const char* configured = std::getenv("OMP_NUM_THREADS");
  if (configured != nullptr && *configured != '\0') return std::max(1, omp_get_max_threads());
  int workers = 1;
  cpu_set_t affinity;
  CPU_ZERO(&affinity);
  if (sched_getaffinity(0, sizeof(affinity), &affinity) == 0) {
    workers = std::max(1, CPU_COUNT(&affinity));
  } else {
    workers = std::max(1, omp_get_num_procs());
  }
  const int quota = cgroup_cpu_limit();
  if (quota > 0) workers = std::min(workers, quota);
  return workers;
}

}  // namespace

namespace detail {

// Registers without a function-local static, for the reason given in worker_count().
bool pool_usable() {
  if (!fork_handler_registered.load(std::memory_order_acquire)) {
    if (fork_handler_requested.exchange(true, std::memory_order_acq_rel)) {
      // Another thread is registering the handler right now. A team started before it is in
      // place could be lost to a fork without the child knowing, so this call runs inline.
      return false;
    }
    // Without the handler a child could hang, so a process that cannot register it never
    // starts a team.
    if (pthread_atfork(nullptr, nullptr, lose_pool_in_child) != 0) lose_pool_in_child();
    fork_handler_registered.store(true, std::memory_order_release);
  }
  return !pool_lost.load(std::memory_order_relaxed);
}

}  // namespace detail

int worker_count() {
  const int forced = override_workers.load(std::memory_order_relaxed);
  if (forced > 0) return forced;
  // Threads that arrive together may each compute the same count. A function-local static would
  // make them wait instead, and a child forked while another thread was inside its guard would
  // wait for that thread forever.
  int workers = default_workers.load(std::memory_order_relaxed);
  if (workers == 0) {
    workers = default_worker_count();
    default_workers.store(workers, std::memory_order_relaxed);
  }
  return workers;
}

void set_worker_count(int workers) {
  override_workers.store(workers > 0 ? workers : 0, std::memory_order_relaxed);
}

}  // namespace tarn::parallel
