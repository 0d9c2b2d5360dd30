// The process-wide worker pool (OpenMP) and the one way the core splits work over it.
//
// Work is always cut into chunks whose boundaries depend only on the problem size, never on the
// number of workers, and every output entry is computed inside exactly one chunk. The bits of a
// result therefore do not depend on how many workers ran it.
#pragma once

#include <cstddef>

namespace tarn::parallel {

// The number of workers a parallel region uses: OMP_NUM_THREADS when it is set; otherwise the
// processors in this process's affinity set, limited by a control-group CPU quota. Computed at
// first use.
int worker_count();

// Overrides worker_count() for this process (benchmarks and the thread-count tests);
// 0 returns to the default.
void set_worker_count(int workers);

// Calls body(begin, end) for consecutive chunks [begin, end) of [0, total), each at most `chunk`
// long, spread over the workers. Runs inline (the same chunks, one after another on the calling
// thread) when there is a single chunk or a single worker, and in a child forked from a process
// that had already used the pool, whose workers the child does not have.
template <class Body>
void for_each_chunk(std::size_t total, std::size_t chunk, Body&& body);

}  // namespace tarn::parallel

#include "tarn/parallel_impl.hpp"
