// Template definitions for parallel.hpp.
#pragma once

#include <omp.h>

#include <cstddef>
#include <exception>

namespace tarn::parallel {
namespace detail {

// False in a child forked from this process after its first parallel region (see
// parallel.cpp); the first call prepares for that.
bool pool_usable();

}  // namespace detail

template <class Body>
void for_each_chunk(std::size_t total, std::size_t chunk, Body&& body) {
  if (total == 0) return;
  if (chunk == 0) chunk = total;
  const std::size_t chunks = (total - 1) / chunk + 1;
  const int workers = worker_count();
  if (chunks == 1 || workers <= 1 || !detail::pool_usable()) {
    for (std::size_t c = 0; c < chunks; ++c) {
      const std::size_t begin = c * chunk;
      body(begin, begin + chunk < total ? begin + chunk : total);
    }
    return;
  }
  // An exception may not leave an OpenMP region: keep the first and rethrow it afterwards.
  std::exception_ptr failure;
#pragma omp parallel for schedule(static) num_threads(workers)
  for (std::ptrdiff_t c = 0; c < static_cast<std::ptrdiff_t>(chunks); ++c) {
    try {
      const std::size_t begin = static_cast<std::size_t>(c) * chunk;
      body(begin, begin + chunk < total ? begin + chunk : total);
    } catch (...) {
#pragma omp critical(tarn_parallel_failure)
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tarn::parallel
