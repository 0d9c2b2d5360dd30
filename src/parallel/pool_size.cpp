#include "parallel/pool_size.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tarn::parallel::detail {
namespace {

// Larger counts are no limit on any machine; the bound keeps every conversion to int defined.
constexpr int kLargestCount = 1 << 20;

// quota / period processors, rounded up. The kernel accepts quotas up to 2^44 us over periods
// down to 1000 us, a ratio past the range of int, and converting such a double (or a NaN) to int
// would be undefined.
int whole_processors(double quota, double period) {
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

// The first entry of OMP_NUM_THREADS's comma-separated list, as OpenMP runtimes read it
// (surrounding blanks allowed); 0 for anything else, which leaves the default in force.
int configured_count(const char* text) {
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  long count = 0;
  const char* digits = text;
  while (std::isdigit(static_cast<unsigned char>(*text))) {
    count = std::min<long>(count * 10 + (*text - '0'), kLargestCount);
    ++text;
  }
  if (text == digits) return 0;
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  if (*text != '\0' && *text != ',') return 0;
  return static_cast<int>(count);
}

}  // namespace

int default_pool_size() {
  if (const char* configured = std::getenv("OMP_NUM_THREADS")) {
    const int count = configured_count(configured);
    if (count > 0) return count;
  }
  int processors = 0;
  cpu_set_t affinity;
  CPU_ZERO(&affinity);
  if (sched_getaffinity(0, sizeof(affinity), &affinity) == 0) {
    processors = CPU_COUNT(&affinity);
  } else {
    processors = static_cast<int>(std::min<long>(sysconf(_SC_NPROCESSORS_ONLN), kLargestCount));
  }
  const int quota = cgroup_cpu_limit();
  if (quota > 0) processors = std::min(processors, quota);
  return std::max(processors, 1);
}

}  // namespace tarn::parallel::detail
