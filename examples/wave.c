/* A travelling wave, sent as curves: one box-form curve per frame ("wave"),
 * and the wave with its envelope as two point-form curves in one message
 * ("wave+envelope").
 *
 *   DAXOHOST=127.0.0.1 DAXOPORT=7653 ./wave_c [frames]
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "zorv_api.h"

#define POINTS 200

int main(int argc, char **argv) {
  const int frames = argc > 1 ? atoi(argv[1]) : 100;
  const double pi = 3.14159265358979323846;
  const double bb[2] = {0.0, 2.0 * pi};
  static double values[POINTS], x[2 * POINTS], y[2 * POINTS];
  const int counts[2] = {POINTS, POINTS};
  int failed = 0;

  for (int f = 0; f < frames; ++f) {
    const double t = 0.1 * f;
    for (int i = 0; i < POINTS; ++i) {
      const double xi = bb[0] + (bb[1] - bb[0]) * i / (POINTS - 1);
      const double envelope = exp(-0.5 * (xi - pi) * (xi - pi));
      values[i] = sin(2.0 * xi - 3.0 * t);
      x[i] = x[POINTS + i] = xi;
      y[i] = envelope * values[i];
      y[POINTS + i] = envelope;
    }
    const double times[2] = {t, t};
    /* Value bindings: scalars by value, arrays by address. 0 means sent. */
    failed |= zorv_bbser("wave", t, bb, POINTS, values);
    failed |= zorv_mser("wave+envelope", 2, times, x, y, counts);
    const struct timespec pause = {0, 50 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  printf("wave_c: sent %d frames%s\n", frames, failed ? " (some failed)" : "");
  return failed ? 1 : 0;
}
