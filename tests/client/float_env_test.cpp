// The bytes of a send do not depend on the caller's floating-point settings:
// rounding mode, flush-to-zero, exception traps. And the caller gets its
// settings back.
#include <gtest/gtest.h>

#include <cfenv>
#include <functional>
#include <string>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "support.h"
#include "zorv_api.h"

using zorv_test::Listener;

namespace {

struct FloatEnvCase {
  const char *label;
  std::function<void()> set;
};

void PrintTo(const FloatEnvCase &c, std::ostream *os) { *os << c.label; }

// Everything a numerical code might have changed, as one comparable value.
struct Settings {
  int rounding;
  int traps;
  unsigned control; // MXCSR without its sticky flags, where there is one
  bool operator==(const Settings &) const = default;
};

Settings current_settings() {
  Settings s{std::fegetround(), fegetexcept(), 0};
#if defined(__x86_64__)
  s.control = _mm_getcsr() & ~0x3Fu;
#endif
  return s;
}

void restore_defaults() {
  fedisableexcept(FE_ALL_EXCEPT);
  std::fesetround(FE_TONEAREST);
#if defined(__x86_64__)
  _mm_setcsr(0x1F80);
#endif
}

class FloatEnvironment : public testing::TestWithParam<FloatEnvCase> {};

// Every value needs rounding, one way or another, in some mode: the time
// stamp and bounds 0.1 and -0.1, then 1/3, -2/3, a tie (16777217), an
// overflow (1e39), a subnormal single (1e-40) and the smallest one (-1e-45).
TEST_P(FloatEnvironment, SameBytesAndTheCallersSettingsBack) {
  const double t = 0.1, bb[] = {0.1, -0.1};
  const double values[] = {1.0 / 3.0, -2.0 / 3.0, 16777217.0, 1e39, 1e-40, -1e-45};
  const int n = 6;
  Listener listener;
  const auto target = listener.target();

  GetParam().set();
  const Settings before = current_settings();
  const int result = zorv_bbser_("ab", &t, bb, &n, values);
  const Settings after = current_settings();
  restore_defaults();

  EXPECT_EQ(result, 0);
  EXPECT_TRUE(after == before) << "rounding " << before.rounding << " -> " << after.rounding
                               << ", traps " << before.traps << " -> " << after.traps
                               << ", control " << std::hex << before.control << " -> "
                               << after.control;
  const auto messages = listener.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(zorv_test::to_hex(messages[0]),
            zorv_test::to_hex(zorv_test::hex(
                "000000C9 00000002 6162 00000001"
                "00000065 3DCCCCCD 00000006 01 3DCCCCCD BDCCCCCD"
                "3EAAAAAB BF2AAAAB 4B800000 7F800000 000116C2 80000001 0000 00000000")));
}

INSTANTIATE_TEST_SUITE_P(
    Send, FloatEnvironment,
    testing::Values(FloatEnvCase{"ToNearest", [] { std::fesetround(FE_TONEAREST); }},
                    FloatEnvCase{"Upward", [] { std::fesetround(FE_UPWARD); }},
                    FloatEnvCase{"Downward", [] { std::fesetround(FE_DOWNWARD); }},
                    FloatEnvCase{"TowardZero", [] { std::fesetround(FE_TOWARDZERO); }},
                    // Every exception trapping: an overflow, an underflow or an inexact
                    // result in the library would end the process with SIGFPE.
                    FloatEnvCase{"AllTraps", [] { feenableexcept(FE_ALL_EXCEPT); }},
#if defined(__x86_64__)
                    // Flush-to-zero and denormals-are-zero, as -ffast-math start-up code
                    // sets them, with truncation on top.
                    FloatEnvCase{"FlushToZero",
                                 [] {
                                   std::fesetround(FE_TOWARDZERO);
                                   _mm_setcsr(_mm_getcsr() | 0x8040);
                                 }},
#endif
                    FloatEnvCase{"TowardZeroAndTraps",
                                 [] {
                                   std::fesetround(FE_TOWARDZERO);
                                   feenableexcept(FE_OVERFLOW | FE_UNDERFLOW);
                                 }}),
    [](const testing::TestParamInfo<FloatEnvCase> &info) { return info.param.label; });

} // namespace
