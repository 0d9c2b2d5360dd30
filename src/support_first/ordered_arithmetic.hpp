// Products and sums whose operand order is fixed in the machine code.
//
// A product or sum of two NaNs is a NaN, but which payload it carries depends on the order of
// the operands: x86 hands on the first operand's. The compiler treats + and * as commutative and
// picks whichever order its register allocation likes, so one source line can pass on either
// payload depending on the code around it. Where results must keep their bits even for NaN
// inputs, these helpers pin the order: `first` is the operand whose payload wins.
#pragma once

namespace tarn::support_first::detail {

// Two doubles side by side, the width of the baseline x86-64 vector instructions.
typedef double DoublePair __attribute__((vector_size(16)));

#if defined(__x86_64__) && defined(__SSE2__)

inline double ordered_times(double first, double second) {
  asm("mulsd %1, %0" : "+x"(first) : "x"(second));
  return first;
}

inline double ordered_plus(double first, double second) {
  asm("addsd %1, %0" : "+x"(first) : "x"(second));
  return first;
}

inline DoublePair ordered_times(DoublePair first, DoublePair second) {
  asm("mulpd %1, %0" : "+x"(first) : "x"(second));
  return first;
}

inline DoublePair ordered_plus(DoublePair first, DoublePair second) {
  asm("addpd %1, %0" : "+x"(first) : "x"(second));
  return first;
}

#else

inline double ordered_times(double first, double second) { return first * second; }
inline double ordered_plus(double first, double second) { return first + second; }
inline DoublePair ordered_times(DoublePair first, DoublePair second) { return first * second; }
inline DoublePair ordered_plus(DoublePair first, DoublePair second) { return first + second; }

#endif

}  // namespace tarn::support_first::detail
