// Template definitions for parallel.hpp.
#pragma once

#include <cstddef>
#include <type_traits>

namespace tarn::parallel {
namespace detail {

using ChunkFunction = void (*)(void* context, std::size_t chunk);

// Runs function(context, c) for every c in [0, chunks): on the process-wide pool when it can,
// otherwise inline in ascending order.
void run_chunks(std::size_t chunks, ChunkFunction function, void* context);

}  // namespace detail

template <class Body>
void for_each_chunk(std::size_t total, std::size_t chunk, Body&& body) {
  if (total == 0) return;
  if (chunk == 0 || chunk > total) chunk = total;
  struct Range {
    std::size_t total;
    std::size_t chunk;
    std::remove_reference_t<Body>* body;
  } range{total, chunk, &body};
  detail::run_chunks((total - 1) / chunk + 1,
                     [](void* context, std::size_t c) {
                       const Range& r = *static_cast<const Range*>(context);
                       const std::size_t begin = c * r.chunk;
                       (*r.body)(begin, r.total - begin > r.chunk ? begin + r.chunk : r.total);
                     },
                     &range);
}

}  // namespace tarn::parallel
