// The process-wide worker pool and the one way the core splits work over it.
//
// Work is always cut into chunks whose boundaries depend only on the problem size, never on the
// number of workers, and every output entry is computed inside exactly one chunk. The bits of a
// result therefore do not depend on how many workers ran it, nor on how many threads handed
// work to the pool at the same time.
#pragma once

#include <cstddef>

namespace tarn::parallel {

// The pool's size: how many chunks may run at once, summed over every thread that hands it
// work. OMP_NUM_THREADS when it is set to a positive count; otherwise the processors in this
// process's affinity set, limited by a control-group CPU quota. Computed at first use.
int worker_count();

// Overrides worker_count() for this process (benchmarks and the thread-count tests);
// 0 returns to the default. The pool starts more workers if the new size needs them.
void set_worker_count(int workers);

// Calls body(begin, end) for consecutive chunks [begin, end) of [0, total), each at most `chunk`
// long, on the pool, the calling thread taking its share of the chunks. Runs inline (the same
// chunks, one after another on the calling thread) when there is a single chunk or a pool of
// one, in a child forked from a process that had already used the pool (the child has none of
// its workers), and inside a chunk. If chunks throw, the exception of the lowest one is
// rethrown, as the inline loop would throw it.
template <class Body>
void for_each_chunk(std::size_t total, std::size_t chunk, Body&& body);

}  // namespace tarn::parallel

#include "tarn/parallel_impl.hpp"
