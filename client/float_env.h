// float_env.h - the floating-point environment under which the sender narrows
// doubles to single precision.
//
// The wire wants every double rounded to the nearest float, ties to even, with
// subnormal results kept: the same bytes whatever the calling program has set.
// Numerical codes change the rounding mode (fesetround), flush subnormals to
// zero (-ffast-math start-up code does) or unmask exceptions to trap on
// overflow. The guard below gives the encoding the default environment and
// hands the caller's back afterwards; it costs a register read when nothing
// needs changing. It reads and writes the control register directly, because
// the C library's fenv functions live in libm, which plain C and Fortran links
// of this library do not name.
#ifndef ZORV_FLOAT_ENV_H
#define ZORV_FLOAT_ENV_H

#include <cstdint>

#if defined(__x86_64__) || (defined(__i386__) && defined(__SSE2__))
#include <xmmintrin.h>
#endif

namespace zorv {

class ScopedNearestRounding {
public:
#if defined(__x86_64__) || (defined(__i386__) && defined(__SSE2__))
  // MXCSR (SSE, which does every conversion on these targets): rounding
  // control, flush-to-zero and denormals-are-zero cleared, every exception
  // masked. The sticky flags are left as they are.
  ScopedNearestRounding() : saved_(_mm_getcsr()) {
    constexpr unsigned kRounding = 0x6000, kFlushToZero = 0x8000,
                       kDenormalsAreZero = 0x0040, kExceptionMasks = 0x1F80;
    const unsigned wanted =
        (saved_ & ~(kRounding | kFlushToZero | kDenormalsAreZero)) | kExceptionMasks;
    if (wanted != saved_) {
      _mm_setcsr(wanted);
      changed_ = true;
    }
  }
  ~ScopedNearestRounding() {
    if (changed_) _mm_setcsr(saved_);
  }

private:
  unsigned saved_;
#elif defined(__aarch64__)
  // FPCR: rounding mode (bits 22-23), flush-to-zero (24), the alternate
  // half-precision bit (26) and the exception trap enables (8-12, 15)
  // cleared.
  ScopedNearestRounding() {
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(saved_));
    const std::uint64_t wanted =
        saved_ &
        ~((std::uint64_t{3} << 22) | (std::uint64_t{1} << 24) | (std::uint64_t{1} << 26) |
          (std::uint64_t{0x1F} << 8) | (std::uint64_t{1} << 15));
    if (wanted != saved_) {
      __asm__ __volatile__("msr fpcr, %0" : : "r"(wanted));
      changed_ = true;
    }
  }
  ~ScopedNearestRounding() {
    if (changed_) __asm__ __volatile__("msr fpcr, %0" : : "r"(saved_));
  }

private:
  std::uint64_t saved_;
#else
  // Elsewhere the caller's environment applies; the default one rounds as the
  // wire wants.
private:
#endif
  bool changed_ = false;

public:
  ScopedNearestRounding(const ScopedNearestRounding &) = delete;
  ScopedNearestRounding &operator=(const ScopedNearestRounding &) = delete;
};

} // namespace zorv

#endif
