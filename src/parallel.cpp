#include "tarn/parallel.hpp"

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

int worker_count() {
  const int forced = override_workers.load(std::memory_order_relaxed);
  if (forced > 0) return forced;
  static const int workers = default_worker_count();
  return workers;
}

void set_worker_count(int workers) {
  override_workers.store(workers > 0 ? workers : 0, std::memory_order_relaxed);
}

}  // namespace tarn::parallel
