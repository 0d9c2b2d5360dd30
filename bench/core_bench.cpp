// Times the core's products of G with a vector against the memory limits that bound them, on a
// genotype-like Z held the way the solver functions hold it (column by column, stride n).
//
//   core_bench --n N --m M [--seed S] [--reps R] [--threads 1,2,8]
//   core_bench --n N --m M --sparse-nnz 64,200 [--seed S] [--reps R]
//                                             only the sparse product with that many non-zeros,
//                                             on all workers (a large support's product)
//   core_bench --plink PREFIX [--reps R]      times tarn::plink::read_panel alone
//
// Prints one JSON object per line on standard output; bench.py collects them. Every timing is
// the median and the minimum of R repetitions taken after one untimed warm-up.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "tarn/matrix.hpp"
#include "tarn/memory_advice.hpp"
#include "tarn/parallel.hpp"
#include "tarn/plink.hpp"
#include "tarn/support_first.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Markers per chunk of the benchmark's own parallel loops (generation, streaming pass, writes).
// A fixed length, like the core's, so that the data do not depend on the worker count.
constexpr std::size_t kColumnsPerChunk = 256;
constexpr std::size_t kSparseNonZeros = 64;
constexpr double kRidge = 1e-3;

struct Options {
  std::size_t n = 2000;
  std::size_t m = 20000;
  std::uint64_t seed = 1;
  int reps = 5;
  std::vector<int> threads;
  std::vector<std::size_t> sparse_nnz;  // time only these sparse products
  std::string plink;  // a trio prefix: time the reader instead of the products
};

[[noreturn]] void usage(const char* message) {
  std::fprintf(stderr,
               "core_bench: %s\nusage: core_bench --n N --m M [--seed S] [--reps R] "
               "[--threads 1,2,8]\n       core_bench --n N --m M --sparse-nnz 64,200 [--seed S] "
               "[--reps R]\n       core_bench --plink PREFIX [--reps R]\n",
               message);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int a = 1; a < argc; ++a) {
    const std::string key = argv[a];
    if (a + 1 >= argc) usage(("missing value after " + key).c_str());
    const std::string value = argv[++a];
    if (key == "--n") {
      options.n = std::stoull(value);
    } else if (key == "--m") {
      options.m = std::stoull(value);
    } else if (key == "--seed") {
      options.seed = std::stoull(value);
    } else if (key == "--reps") {
      options.reps = std::max(1, std::stoi(value));
    } else if (key == "--plink") {
      options.plink = value;
    } else if (key == "--threads") {
      std::stringstream list(value);
      std::string item;
      while (std::getline(list, item, ',')) options.threads.push_back(std::stoi(item));
    } else if (key == "--sparse-nnz") {
      std::stringstream list(value);
      std::string item;
      while (std::getline(list, item, ',')) options.sparse_nnz.push_back(std::stoull(item));
    } else {
      usage(("unknown option " + key).c_str());
    }
  }
  if (options.threads.empty()) options.threads = {1, 2, tarn::parallel::worker_count()};
  return options;
}

// A counter-based generator: entry (i, k) is a function of the seed and its position alone.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

double unit(std::uint64_t bits) { return static_cast<double>(bits >> 11) * 0x1.0p-53; }

// Centred genotypes: marker k has a first-allele frequency p_k in [0.05, 0.5), each individual
// carries Binomial(2, p_k) copies, and the column is centred by 2 p_k.
struct Panel {
  tarn::Matrix z;
  double s = 0.0;
};

// Held as the solver functions hold their copy: column by column, with the same huge-page
// advice given before the first write.
Panel make_panel(std::size_t n, std::size_t m, std::uint64_t seed) {
  Panel panel;
  panel.z.resize(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(m));
  tarn::advise_huge_pages(panel.z.data(), n * m * sizeof(double));
  std::vector<double> p(m);
  for (std::size_t k = 0; k < m; ++k) p[k] = 0.05 + 0.45 * unit(mix(seed ^ mix(k)));
  double* const data = panel.z.data();
  tarn::parallel::for_each_chunk(m, kColumnsPerChunk, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      const std::uint64_t column_key = mix(seed + 0x5851f42d4c957f2dULL * (k + 1));
      double* const column = data + k * n;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t bits = mix(column_key + i);
        const double copies = (unit(bits) < p[k] ? 1.0 : 0.0) +
                              (unit(mix(bits)) < p[k] ? 1.0 : 0.0);
        column[i] = copies - 2.0 * p[k];
      }
    }
  });
  for (std::size_t k = 0; k < m; ++k) panel.s += 2.0 * p[k] * (1.0 - p[k]);
  return panel;
}

struct Timing {
  double median = 0.0;
  double min = 0.0;
};

template <class Body>
Timing time_it(int reps, Body&& body) {
  body();  // warm-up: first touch of the pool, the caches and any lazily mapped pages
  std::vector<double> seconds;
  for (int r = 0; r < reps; ++r) {
    const auto start = Clock::now();
    body();
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  const std::size_t mid = seconds.size() / 2;
  const double median =
      seconds.size() % 2 ? seconds[mid] : 0.5 * (seconds[mid - 1] + seconds[mid]);
  return Timing{median, seconds.front()};
}

void report(const std::string& name, int threads, const Timing& t, std::size_t bytes,
            const std::string& extra = "") {
  std::printf("{\"name\": \"%s\", \"threads\": %d, \"median_s\": %.6e, \"min_s\": %.6e, "
              "\"bytes\": %zu%s}\n",
              name.c_str(), threads, t.median, t.min, bytes, extra.c_str());
  std::fflush(stdout);
}

// One read of every entry of Z, spread over the workers as the products spread theirs: the
// limit a product that must touch all of Z cannot beat.
double streaming_pass(const tarn::Matrix& z) {
  const std::size_t m = static_cast<std::size_t>(z.cols());
  const std::size_t chunks = m == 0 ? 0 : (m - 1) / kColumnsPerChunk + 1;
  std::vector<double> partial(chunks, 0.0);
  tarn::parallel::for_each_chunk(m, kColumnsPerChunk, [&](std::size_t begin, std::size_t end) {
    partial[begin / kColumnsPerChunk] =
        z.middleCols(static_cast<Eigen::Index>(begin), static_cast<Eigen::Index>(end - begin))
            .sum();
  });
  double total = 0.0;
  for (double value : partial) total += value;
  return total;
}

// One write of n*m doubles into memory fresh from the allocator, page faults included: what the
// reader pays at least to produce its matrix (on its single thread), and any copy at least.
// `huge` gives the buffer the same huge-page advice as the library's own genotype buffers.
void fresh_write(std::size_t entries, int threads, bool huge) {
  std::unique_ptr<double[]> out(new double[entries]);
  if (huge) tarn::advise_huge_pages(out.get(), entries * sizeof(double));
  const std::size_t block = kColumnsPerChunk * 1024;
  tarn::parallel::set_worker_count(threads);
  tarn::parallel::for_each_chunk(entries, block, [&](std::size_t begin, std::size_t end) {
    std::fill(out.get() + begin, out.get() + end, 1.0);
  });
  volatile double sink = out[entries / 2];
  (void)sink;
}

void fresh_copy(const double* source, std::size_t entries, int threads, bool huge) {
  std::unique_ptr<double[]> out(new double[entries]);
  if (huge) tarn::advise_huge_pages(out.get(), entries * sizeof(double));
  const std::size_t block = kColumnsPerChunk * 1024;
  tarn::parallel::set_worker_count(threads);
  tarn::parallel::for_each_chunk(entries, block, [&](std::size_t begin, std::size_t end) {
    std::memcpy(out.get() + begin, source + begin, (end - begin) * sizeof(double));
  });
  volatile double sink = out[entries / 2];
  (void)sink;
}

std::vector<double> sparse_vector(std::size_t n, std::size_t nnz, std::uint64_t seed) {
  std::vector<double> v(n, 0.0);
  nnz = std::min(nnz, n);
  // Spread over the candidates, as a support of the best candidates would be.
  for (std::size_t j = 0; j < nnz; ++j) {
    const std::size_t i = static_cast<std::size_t>((j + 0.5) * static_cast<double>(n) /
                                                   static_cast<double>(nnz));
    v[std::min(i, n - 1)] = 0.5 + unit(mix(seed + j));
  }
  return v;
}

std::vector<double> dense_vector(std::size_t n, std::uint64_t seed) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = unit(mix(seed * 31 + i)) - 0.25;
  return v;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

}  // namespace

// The core reader alone, without the extension module's copy into a bytes object.
int time_reader(const Options& options) {
  std::size_t n = 0, m = 0;
  const Timing t = time_it(options.reps, [&] {
    auto result = tarn::plink::read_panel(options.plink);
    if (auto* panel = std::get_if<tarn::plink::Panel>(&result)) {
      n = panel->n;
      m = panel->m;
    } else {
      std::fprintf(stderr, "core_bench: %s\n",
                   std::get<tarn::error::TarnError>(result).message().c_str());
      std::exit(1);
    }
  });
  std::printf("{\"name\": \"read_panel\", \"threads\": 1, \"median_s\": %.6e, "
              "\"min_s\": %.6e, \"bytes\": %zu, \"n\": %zu, \"m\": %zu}\n",
              t.median, t.min, n * m * sizeof(double), n, m);
  return 0;
}

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  if (!options.plink.empty()) return time_reader(options);
  const std::size_t n = options.n, m = options.m;
  const int all = tarn::parallel::worker_count();
  const std::size_t z_bytes = n * m * sizeof(double);

  const auto generated = Clock::now();
  const Panel panel = make_panel(n, m, options.seed);
  std::printf("{\"name\": \"setup\", \"n\": %zu, \"m\": %zu, \"workers\": %d, "
              "\"generate_s\": %.3f}\n",
              n, m, all, std::chrono::duration<double>(Clock::now() - generated).count());
  const tarn::GenotypeView view = tarn::view_of(panel.z);

  if (!options.sparse_nnz.empty()) {
    for (const std::size_t nnz : options.sparse_nnz) {
      const std::vector<double> v = sparse_vector(n, nnz, options.seed);
      std::vector<double> y;
      report("matvec_sparse_nnz", all, time_it(options.reps, [&] {
               y = tarn::support_first::g_matvec(view, panel.s, v, kRidge);
             }),
             z_bytes, ", \"nnz\": " + std::to_string(std::min(nnz, n)));
    }
    return 0;
  }

  const std::vector<double> v_sparse = sparse_vector(n, kSparseNonZeros, options.seed);
  const std::vector<double> v_one = sparse_vector(n, 1, options.seed);
  const std::vector<double> v_dense = dense_vector(n, options.seed);

  std::vector<double> reference_sparse, reference_dense;
  bool sparse_identical = true, dense_identical = true;
  for (const int threads : options.threads) {
    tarn::parallel::set_worker_count(threads);
    volatile double sink = 0.0;
    report("stream", threads, time_it(options.reps, [&] { sink = streaming_pass(panel.z); }),
           z_bytes);

    std::vector<double> y;
    report("matvec_sparse", threads, time_it(options.reps, [&] {
             y = tarn::support_first::g_matvec(view, panel.s, v_sparse, kRidge);
           }),
           z_bytes, ", \"nnz\": " + std::to_string(std::min(kSparseNonZeros, n)));
    if (reference_sparse.empty()) reference_sparse = y;
    sparse_identical = sparse_identical && same_bits(y, reference_sparse);

    report("matvec_sparse_1", threads, time_it(options.reps, [&] {
             y = tarn::support_first::g_matvec(view, panel.s, v_one, kRidge);
           }),
           z_bytes, ", \"nnz\": 1");

    report("matvec_dense", threads, time_it(options.reps, [&] {
             y = tarn::support_first::g_matvec(view, panel.s, v_dense, kRidge);
           }),
           z_bytes, ", \"nnz\": " + std::to_string(n));
    if (reference_dense.empty()) reference_dense = y;
    dense_identical = dense_identical && same_bits(y, reference_dense);
  }
  tarn::parallel::set_worker_count(0);
  std::printf("{\"name\": \"bitwise_across_threads\", \"sparse\": %s, \"dense\": %s}\n",
              sparse_identical ? "true" : "false", dense_identical ? "true" : "false");

  // Writes and copies into fresh memory: one thread (the reader's lot) and all workers, with
  // ordinary pages and with the huge-page advice that the library gives its own buffers.
  const int fresh_reps = std::min(options.reps, 3);
  for (const bool huge : {false, true}) {
    const std::string suffix = huge ? "_huge" : "";
    for (const int threads : {1, all}) {
      report("fresh_write" + suffix, threads,
             time_it(fresh_reps, [&] { fresh_write(n * m, threads, huge); }), z_bytes);
      report("fresh_copy" + suffix, threads,
             time_it(fresh_reps, [&] { fresh_copy(panel.z.data(), n * m, threads, huge); }),
             z_bytes);
    }
  }
  tarn::parallel::set_worker_count(0);
  return 0;
}
