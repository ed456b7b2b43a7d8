// A Gaussian bump circling the centre of the box, sent as a 2D field.
//
//   DAXOHOST=127.0.0.1 DAXOPORT=7653 ./field_cpp [frames]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <zorv_api.h>

int main(int argc, char **argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 100;
  const int nx = 96, ny = 64;
  const double bbox[4] = {-1.5, 1.5, -1.0, 1.0}; // xmin, xmax, ymin, ymax
  std::vector<double> values(static_cast<std::size_t>(nx) * ny);
  int failed = 0;

  for (int f = 0; f < frames; ++f) {
    const double t = 0.05 * f;
    const double cx = 0.8 * std::cos(t), cy = 0.5 * std::sin(t);
    for (int i = 0; i < nx; ++i) {
      for (int j = 0; j < ny; ++j) {
        const double x = bbox[0] + (bbox[1] - bbox[0]) * i / (nx - 1);
        const double y = bbox[2] + (bbox[3] - bbox[2]) * j / (ny - 1);
        const double r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
        // x index slowest: value i*ny + j is the point (i, j).
        values[static_cast<std::size_t>(i) * ny + j] = std::exp(-8.0 * r2) - 0.3 * y;
      }
    }
    failed |= zorv_bbser2d("bump", t, bbox, nx, ny, values.data());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("field_cpp: sent %d frames%s\n", frames, failed ? " (some failed)" : "");
  return failed ? 1 : 0;
}
