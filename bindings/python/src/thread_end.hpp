// The end of a thread in the middle of a call, while the interpreter finalises.
//
// CPython up to 3.13 ends every thread but the finalising one that wants the interpreter lock
// back while the interpreter finalises: it calls pthread_exit, which unwinds the thread's stack
// with a forced unwind. Any interpreter call that can run Python code (a conversion method, a
// __del__, an import) can end the thread so, and its stack must then unwind to the end: an
// unwind that is stopped, or that meets a noexcept frame, aborts the process. So nothing on the
// path from an entry point down to an interpreter call is noexcept, and every catch (...)
// rethrows such an unwind untouched. The thread no longer holds the interpreter lock then, so
// the frames it passes must not touch Python objects (see Ref's destructor).
#pragma once

#include <exception>

namespace _tarn {

// Inside catch (...): whether what was caught is no C++ exception but an unwind of another
// kind, above all the forced unwind that ends the thread, which must be rethrown untouched. It
// is told apart by its having no exception object; a handler for abi::__forced_unwind& would
// bind its reference to null.
inline bool caught_foreign_unwind() noexcept { return !std::current_exception(); }

}  // namespace _tarn
