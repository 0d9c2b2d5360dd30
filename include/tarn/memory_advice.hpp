// Advice to the kernel about buffers of genotype size (n*m doubles) that are written for the
// first time right after they are allocated: the genotype copy of the solver functions, the
// reader's matrix and the bytes object that read_plink returns.
//
// Touching fresh memory costs a page fault per page; with 4 KiB pages a panel of 4 GB takes a
// million of them, which costs more than writing the data. Asking for transparent huge pages
// on such a buffer cuts the faults 512-fold where the kernel grants them. It is advice only:
// the contents, and so every result, are the same whether or not it is taken.
#pragma once

#include <cstddef>

namespace tarn {

// Asks that the whole 2 MiB pages inside [data, data + bytes) be backed by huge pages when
// they are first touched. Does nothing for buffers too small to hold a few of them, on kernels
// without transparent huge pages, and when the advice is refused; never fails.
void advise_huge_pages(void* data, std::size_t bytes);

}  // namespace tarn
