// mivol.cpp - set-up, relaxation sweep and driver of mivol_cut and
// mivol_field.
//
// The driver is compiled once per program; the frame kind comes from the
// build: MIVOL_FRAME_CUT sends the centre row as a curve named "phi1d",
// MIVOL_FRAME_FIELD the whole grid as a field named "phi2d". MIVOL_NO_MAIN
// leaves the driver out, for the tests and benchmarks.
#include "mivol.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#ifndef MIVOL_NO_MAIN
#include "zorv_api.h"
#endif

double phi[kGridCapacity][kGridCapacity];
double chars[kGridCapacity][kGridCapacity];
double bbox[4];
double bb[2];
double phis[kGridCapacity];
double phi1d[kGridCapacity * kGridCapacity];

void setup1(int nx, int ny, double *dx, double *dy) {
  bbox[0] = -1.0;
  bbox[1] = 1.0;
  bbox[2] = -1.0;
  bbox[3] = 1.0;
  *dx = 2.0 / (nx - 1);
  *dy = (bbox[3] - bbox[2]) / (ny - 1);

  for (int i = 0; i < nx; ++i) {
    for (int j = 0; j < ny; ++j) {
      const bool border = i == 0 || i == nx - 1 || j == 0 || j == ny - 1;
      phi[j][i] = border ? 0.0 : (i % 2) + (j % 2);
      chars[j][i] = 0.0;
    }
  }

  const int i1 = (nx - 1) / 4;
  const int i2 = nx - 1 - i1;
  const int j1 = (ny - 1) / 4;
  const int j2 = ny - 1 - j1;
  const int i3 = 3 * (nx - 1) / 8;
  const int i4 = nx - 1 - i3;

  for (int j = j1; j <= j2; ++j) {
    phi[j][i1] = 2.0;
    chars[j][i1] = 1.0;
    phi[j][i2] = 2.0;
    chars[j][i2] = 1.0;
  }
  // After the side electrodes: where the two kinds meet (small grids), the
  // point ends at -3.0.
  for (int i = i3; i <= i4; ++i) {
    phi[j1][i] = -3.0;
    chars[j1][i] = 1.0;
    phi[j2][i] = -3.0;
    chars[j2][i] = 1.0;
  }
}

void relax0_ref(int nx, int ny, double dx, double dy, double omega, double *res) {
  const double cx = (1.0 / dx) / dx;
  const double cy = (1.0 / dy) / dy;
  // The product of the axis weights, not the stencil's diagonal
  // -2 (cx + cy): every step is small, and the run's sweep count and frames
  // depend on it.
  const double denom = -2.0 * cx * cy;

  *res = 0.0;
  for (int j = 1; j < ny - 1; ++j) {
    for (int i = 1; i < nx - 1; ++i) {
      const double c = chars[j][i];
      if (c == 0.0) {
        const double p = phi[j][i];
        const double r = cx * ((phi[j][i + 1] - 2.0 * p) + phi[j][i - 1]) +
                         cy * ((phi[j + 1][i] - 2.0 * p) + phi[j - 1][i]);
        *res = *res + r * r;
        phi[j][i] = omega * (p - r / denom) + (1.0 - omega) * p;
      } else if (c != 1.0) {
        std::printf("relax0: unexpected chars value %d\n", static_cast<int>(c));
      }
    }
  }
}

namespace {

// relax0 works on bands of kBandRows rows; within a band, each row runs
// kBandSkew columns behind the row below it. Both were chosen by measurement
// (bench/solver): a skew of one column puts every row's working point into the
// same cache set, as rows lie a multiple of 4 KiB apart.
constexpr int kBandRows = 8;
constexpr int kBandSkew = 4;

// The squared residuals of a band, kept until they are added up in the plain
// sweep's order.
double band_squares[kBandRows][kGridCapacity];

} // namespace

// The plain sweep is one long chain: each point waits for its west
// neighbour's new value. Here the rows of a band advance together as a skewed
// wavefront instead, so that the points of one step are independent of each
// other and the processor overlaps them. Each point still sees what the plain
// sweep shows it (the new west and south values, the old east and north ones)
// and goes through the same arithmetic, so the new values are the same bits.
// The squares are added afterwards in the plain sweep's order, so the residual
// sum and the messages are the same too.
void relax0(int nx, int ny, double dx, double dy, double omega, double *res) {
  const double cx = (1.0 / dx) / dx;
  const double cy = (1.0 / dy) / dy;
  const double denom = -2.0 * cx * cy;
  const int last_i = nx - 2;

  double sum = 0.0;
  for (int j0 = 1; j0 < ny - 1; j0 += kBandRows) {
    const int rows = std::min(kBandRows, ny - 1 - j0);
    const int steps = last_i + kBandSkew * (rows - 1);
    for (int t = 1; t <= steps; ++t) {
      // Row k of the band is at column t - kBandSkew * k.
      for (int k = 0; k < rows && t - kBandSkew * k >= 1; ++k) {
        const int i = t - kBandSkew * k;
        const int j = j0 + k;
        if (i > last_i || chars[j][i] != 0.0) {
          continue;
        }
        const double p = phi[j][i];
        const double r = cx * ((phi[j][i + 1] - 2.0 * p) + phi[j][i - 1]) +
                         cy * ((phi[j + 1][i] - 2.0 * p) + phi[j - 1][i]);
        band_squares[k][i] = r * r;
        phi[j][i] = omega * (p - r / denom) + (1.0 - omega) * p;
      }
    }
    for (int k = 0; k < rows; ++k) {
      for (int i = 1; i <= last_i; ++i) {
        const double c = chars[j0 + k][i];
        if (c == 0.0) {
          sum = sum + band_squares[k][i];
        } else if (c != 1.0) {
          std::printf("relax0: unexpected chars value %d\n", static_cast<int>(c));
        }
      }
    }
  }
  *res = sum;
}

void busy_pause() {
  for (int outer = 0; outer < 10000; ++outer) {
    for (int inner = 0; inner < 20; ++inner) {
      // The counter passes through an empty volatile asm statement, so the
      // optimiser can neither predict it nor drop a single pass.
      asm volatile("" : "+r"(inner));
    }
  }
}

// Solve: sweep until the residual sum is no longer above epsi (a residual
// that is not a number ends it too), taking a frame every ofreq sweeps. The
// body runs before the test: there is always at least one sweep.
void mivol_solve(int n, double dx, double dy, double omega, double epsi, MivolRun *run,
                 void (*take_frame)(int n, MivolRun *run)) {
  int ofreq = kMivolFirstOfreq;
  do {
    relax0(n, n, dx, dy, omega, &run->res);
    ++run->iter;
    // Before the frame test, so iteration 100 itself is no frame.
    if (run->iter == kMivolLaterOfreqFrom) {
      ofreq = kMivolLaterOfreq;
    }
    if (run->iter % ofreq == 0) {
      take_frame(n, run);
    }
  } while (run->res > epsi);
}

#ifndef MIVOL_NO_MAIN

#if defined(MIVOL_FRAME_CUT) == defined(MIVOL_FRAME_FIELD)
#error "define exactly one of MIVOL_FRAME_CUT and MIVOL_FRAME_FIELD"
#endif

namespace {

#ifndef MIVOL_LEVEL
#define MIVOL_LEVEL 5
#endif
constexpr int level = MIVOL_LEVEL;
constexpr double omega = 1.7;
constexpr double epsi = 0.9;

using Run = MivolRun;

// Set-up: the parameter lines, the grid and its electrodes, the cut's box.
void set_up(int n, double *dx, double *dy) {
  std::printf("mivol: level = %d\n", level);
  std::printf("mivol: n = %d\n", n);
  std::printf("mivol: omega = %lf\n", omega);
  std::printf("mivol: epsi = %lf\n", epsi);
  std::printf("mivol: ofreq = %lf\n", static_cast<double>(kMivolFirstOfreq));
  setup1(n, n, dx, dy);
  bb[0] = bbox[0];
  bb[1] = bbox[1];
}

// Copies the grid into phi1d column by column and, when asked, the centre row
// into phis.
void copy_frame(int n, bool with_cut) {
  const int centre = (n - 1) / 2;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      phi1d[i * n + j] = phi[j][i];
    }
    if (with_cut) {
      phis[i] = phi[centre][i];
    }
  }
}

// Frame: the progress line, both frame buffers, the pause and the send. The
// send's result is not looked at: a frame that could not be sent counts like
// any other, and the client has already said why.
void take_frame(int n, Run *run) {
  std::printf("mivol2d: iter= %d  |res| = %lg\n", run->iter, run->res);
  copy_frame(n, true);
  ++run->nframe;
  busy_pause();
  const double time = static_cast<double>(run->iter);
#if defined(MIVOL_FRAME_CUT)
  zorv_bbser("phi1d", time, bb, n, phis);
#else
  zorv_bbser2d("phi2d", time, bbox, n, n, phi1d);
#endif
}

// Report: the last state is copied and counted as a frame but not sent.
void report(int n, Run *run) {
  copy_frame(n, false);
  ++run->nframe;
  std::printf("mivol2d: iter= %d  |res| = %lg\n", run->iter, run->res);
  std::printf("Total frame number %d\n", run->nframe);
}

} // namespace

int main() {
  std::printf("------------------changed by vek---------------------------\n");
  const int n = static_cast<int>(std::pow(2.0, level) + 1);
  if (n > kGridCapacity) {
    // The grid would not fit the arrays: stop before anything is written.
    std::printf("mivol2d: n = %d  exceeds %d \n", n, kGridCapacity);
    return EXIT_FAILURE;
  }
  double dx = 0.0;
  double dy = 0.0;
  set_up(n, &dx, &dy);
  Run run;
  mivol_solve(n, dx, dy, omega, epsi, &run, take_frame);
  report(n, &run);
  return EXIT_SUCCESS;
}

#endif
