// mivol.h - the relaxation solver behind mivol_cut and mivol_field.
//
// The solver relaxes the electric potential in the box [-1, 1] x [-1, 1],
// whose edge is held at 0 and which holds four fixed electrodes, sweep by
// sweep. Every grid, box and frame buffer is a global array of fixed capacity
// with static storage; nothing is allocated at run time.
#ifndef MIVOL_H
#define MIVOL_H

// Largest number of grid points along an axis that the arrays hold (2^11 + 1).
inline constexpr int kGridCapacity = 2049;

// Grids, indexed [row = y index][column = x index] from 0. Only the nx by ny
// corner is used. Point (i, j) lies at x = xmin + i*dx, y = ymin + j*dy.
extern double phi[kGridCapacity][kGridCapacity];   // the potential
extern double chars[kGridCapacity][kGridCapacity]; // 0.0 free, 1.0 held

extern double bbox[4]; // xmin, xmax, ymin, ymax
extern double bb[2];   // xmin, xmax of the centre cut

// Frame buffers, written only by the driver.
extern double phis[kGridCapacity]; // the centre row, xmin to xmax
// The whole grid column by column: phi1d[i*n + j] = phi[j][i]. Columns lie
// n elements apart, not kGridCapacity.
extern double phi1d[kGridCapacity * kGridCapacity];

// Fills bbox, phi and chars for an nx by ny grid (2 <= nx, ny <= capacity):
// a checkerboard start of 0, 1 and 2, a border at 0, two electrodes at +2.0
// (columns (nx-1)/4 and nx-1-(nx-1)/4) and two at -3.0 (rows (ny-1)/4 and
// ny-1-(ny-1)/4); where they meet, -3.0 wins. Returns the spacings.
void setup1(int nx, int ny, double *dx, double *dy);

// One in-place over-relaxation sweep over the interior, row by row (each
// point sees this sweep's west and south values). Free points move by
// omega * r / (2 cx cy), with cx = 1/dx^2 and cy = 1/dy^2; held points stay.
// *res receives the sum of the squared residuals of the free points, added
// in visiting order. A marker other than 0 or 1 is reported and skipped.
void relax0(int nx, int ny, double dx, double dy, double omega, double *res);

// The same sweep as a plain loop in visiting order: the reference that relax0
// must match bit for bit.
void relax0_ref(int nx, int ny, double dx, double dy, double omega, double *res);

// The frame schedule: a frame every kMivolFirstOfreq sweeps, and from sweep
// kMivolLaterOfreqFrom on every kMivolLaterOfreq sweeps.
inline constexpr int kMivolFirstOfreq = 20;
inline constexpr int kMivolLaterOfreq = 400;
inline constexpr int kMivolLaterOfreqFrom = 100;
// The driver's run state.
struct MivolRun {
  int iter = 0;     // sweeps done
  double res = 0.0; // residual sum of the latest sweep
  int nframe = 0;   // frames taken, the unsent last one included
};
// The driver's solve phase on an n by n grid: relax0 sweeps until the
// residual sum is no longer above epsi (a residual that is not a number ends
// it too), calling take_frame after each sweep on the frame schedule. There
// is always at least one sweep.
void mivol_solve(int n, double dx, double dy, double omega, double epsi, MivolRun *run,
                 void (*take_frame)(int n, MivolRun *run));
// The driver's pause before each send: 10,000 outer passes of 20 inner passes
// that do nothing else. It spins; it neither sleeps nor reads a clock.
void busy_pause();

#endif
