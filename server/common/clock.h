// clock.h - the display server's wall clock.
#ifndef ZORV_SERVER_CLOCK_H
#define ZORV_SERVER_CLOCK_H

#include <chrono>

namespace zorv {

// Wall-clock time in milliseconds since the Unix epoch, with fractions.
inline double now_ms() {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch());
  return static_cast<double>(us.count()) / 1000.0;
}

} // namespace zorv

#endif
