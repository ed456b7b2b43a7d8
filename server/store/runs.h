// runs.h - the rule that numbers the runs of an object's frames, for the
// store and every reader of recordings in the server's tree.
//
// The first frame starts run 0. A frame whose time stamp is not above the
// latest time stamp of the current run (a program started again, say) starts
// the next run; a frame without a time stamp (no records), or whose time
// stamp is NaN, neither starts a run nor resets the comparison: the next
// frame is compared with the run's latest real time stamp.
#ifndef ZORV_SERVER_RUNS_H
#define ZORV_SERVER_RUNS_H

#include <cmath>
#include <cstdint>
#include <optional>

namespace zorv {

// The time stamp the rule sees: none for a frame without one or a NaN.
inline std::optional<float> run_stamp(std::optional<float> t) {
  if (t && std::isnan(*t)) return std::nullopt;
  return t;
}

// Whether a frame of time stamp t starts a new run after a run whose latest
// time stamp is t_last (none when no frame of that run had one).
inline bool starts_run(std::optional<float> t_last, std::optional<float> t) {
  return t && t_last && *t <= *t_last;
}

// Run numbers for frames taken one at a time, in the order they are
// numbered.
struct RunCounter {
  std::uint64_t run = 0;
  bool any = false;
  std::optional<float> t_last;
  std::uint64_t next(std::optional<float> t) {
    t = run_stamp(t);
    if (any && starts_run(t_last, t)) {
      ++run;
      t_last.reset();
    }
    any = true;
    if (t) t_last = t;
    return run;
  }
};

} // namespace zorv

#endif
