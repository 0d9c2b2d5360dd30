// How many threads the worker pool may run at once when nobody has said otherwise.
#pragma once

namespace tarn::parallel::detail {

// OMP_NUM_THREADS when it holds a positive count (the first entry of a list such as "4,2");
// otherwise the processors in this process's affinity set, limited by a control-group CPU
// quota. At least 1.
int default_pool_size();

}  // namespace tarn::parallel::detail
