/* The four-electrode problem of the mivol demonstration on a global grid of
 * any size, relaxed by red-black SOR (omega 1.7) over a 2D Cartesian
 * decomposition of MPI ranks. Every K sweeps each rank sends its own piece
 * (zorv_tile2d, or gathered per node with zorv_mpi_tile2d) and the display
 * server assembles the field.
 *
 *   DAXOHOST=127.0.0.1 DAXOPORT=7653 mpirun -n 4 ./sor_mpi [options]
 *     -n N      global grid N x N (default 1025)
 *     -s S      sweeps (default 2000)
 *     -k K      send every K sweeps (default 100; 0 sends nothing)
 *     -g        gather the pieces per node (zorv_mpi) before sending
 *     -o NAME   object name (default "phi_mpi")
 *
 * Red-black ordering makes the result independent of the decomposition: a
 * point of one colour depends only on points of the other colour, which no
 * rank changes during that half-sweep, and each point's update is the same
 * expression in the same order wherever it is computed. So frames from any
 * number of ranks are bit-identical. The run stops after a fixed number of
 * sweeps; the residual printed is a maximum (MPI_MAX), which does not depend
 * on the order of reduction either.
 */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zorv_api.h"
#include "zorv_mpi.h"

static const double omega = 1.7;

/* The value a point starts with, and whether an electrode (or the box's
 * edge) holds it fixed: the layout of the mivol set-up, in global indices
 * (i along x, j along y). */
static double initial(int i, int j, int n, int *fixed) {
  const int i1 = (n - 1) / 4, i2 = n - 1 - i1, j1 = (n - 1) / 4, j2 = n - 1 - j1;
  const int i3 = 3 * (n - 1) / 8, i4 = n - 1 - i3;
  *fixed = 1;
  if ((j == j1 || j == j2) && i >= i3 && i <= i4) return -3.0;
  if ((i == i1 || i == i2) && j >= j1 && j <= j2) return 2.0;
  if (i == 0 || i == n - 1 || j == 0 || j == n - 1) return 0.0;
  *fixed = 0;
  return (double)(i % 2) + (double)(j % 2);
}

/* The part [first, first + count) of n points that part c of p gets. */
static void split(int n, int p, int c, int *first, int *count) {
  *first = (int)((long long)n * c / p);
  *count = (int)((long long)n * (c + 1) / p) - *first;
}

int main(int argc, char **argv) {
  MPI_Init(&argc, &argv);
  int n = 1025, sweeps = 2000, every = 100, gather = 0;
  const char *name = "phi_mpi";
  int opt;
  while ((opt = getopt(argc, argv, "n:s:k:go:")) != -1) {
    switch (opt) {
    case 'n': n = atoi(optarg); break;
    case 's': sweeps = atoi(optarg); break;
    case 'k': every = atoi(optarg); break;
    case 'g': gather = 1; break;
    case 'o': name = optarg; break;
    default:
      fprintf(stderr, "usage: sor_mpi [-n N] [-s SWEEPS] [-k EVERY] [-g] [-o NAME]\n");
      MPI_Abort(MPI_COMM_WORLD, 2);
    }
  }

  int size, dims[2] = {0, 0}, periods[2] = {0, 0}, coords[2], rank;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  MPI_Dims_create(size, 2, dims);
  MPI_Comm cart;
  MPI_Cart_create(MPI_COMM_WORLD, 2, dims, periods, 0, &cart);
  MPI_Comm_rank(cart, &rank);
  MPI_Cart_coords(cart, rank, 2, coords);
  if (n < 5 || n < 2 * dims[0] || n < 2 * dims[1]) {
    if (rank == 0)
      fprintf(stderr, "sor_mpi: a grid of %d is too small for %d ranks\n", n, size);
    MPI_Abort(MPI_COMM_WORLD, 2);
  }
  int left, right, down, up;
  MPI_Cart_shift(cart, 0, 1, &left, &right);
  MPI_Cart_shift(cart, 1, 1, &down, &up);

  /* This rank's points, x slowest, with one halo point on each side: local
   * (i, j) is a[(i + 1) * (ny + 2) + j + 1]. */
  int i0, nx, j0, ny;
  split(n, dims[0], coords[0], &i0, &nx);
  split(n, dims[1], coords[1], &j0, &ny);
  const int stride = ny + 2;
  const size_t cells = (size_t)(nx + 2) * stride;
  double *a = calloc(cells, sizeof *a);
  unsigned char *fixed = calloc(cells, 1);
  double *piece = malloc((size_t)nx * ny * sizeof *piece);
  if (a == NULL || fixed == NULL || piece == NULL) {
    fprintf(stderr, "sor_mpi: no memory for a %d x %d piece\n", nx, ny);
    MPI_Abort(MPI_COMM_WORLD, 1);
  }
  for (int i = -1; i <= nx; ++i)
    for (int j = -1; j <= ny; ++j) {
      const int gi = i0 + i, gj = j0 + j;
      if (gi < 0 || gi >= n || gj < 0 || gj >= n) continue;
      int f;
      a[(i + 1) * stride + j + 1] = initial(gi, gj, n, &f);
      fixed[(i + 1) * stride + j + 1] = (unsigned char)f;
    }

  MPI_Datatype column;
  MPI_Type_vector(nx, 1, stride, MPI_DOUBLE, &column);
  MPI_Type_commit(&column);

  const double h = 2.0 / (n - 1);
  const double c = (1.0 / h) / h;
  const double bbox[4] = {-1.0, 1.0, -1.0, 1.0};
  if (rank == 0)
    printf(
        "sor_mpi: %d ranks as %d x %d, grid %d x %d, %d sweeps, omega %.2f, %s every %d\n",
        size, dims[0], dims[1], n, n, sweeps, omega, gather ? "gathered pieces" : "pieces",
        every);

  int sent = 0, failed = 0;
  double residual = 0.0;
  MPI_Barrier(cart);
  const double started = MPI_Wtime();
  for (int sweep = 1; sweep <= sweeps; ++sweep) {
    double worst = 0.0;
    for (int colour = 0; colour < 2; ++colour) {
      for (int i = 0; i < nx; ++i) {
        const int gi = i0 + i;
        /* The first j of this colour in row i: (gi + gj) % 2 == colour. */
        int j = ((colour - gi - j0) % 2 + 2) % 2;
        for (; j < ny; j += 2) {
          const int at = (i + 1) * stride + j + 1;
          if (fixed[at]) continue;
          const double p = a[at];
          const double r = c * ((a[at + stride] - 2.0 * p) + a[at - stride]) +
                           c * ((a[at + 1] - 2.0 * p) + a[at - 1]);
          const double step = r / (4.0 * c);
          a[at] = p + omega * step;
          if (step > worst) worst = step;
          if (-step > worst) worst = -step;
        }
      }
      /* Halo exchange: rows along x are contiguous, columns along y strided. */
      MPI_Sendrecv(a + 1 * stride + 1, ny, MPI_DOUBLE, left, 0, a + (nx + 1) * stride + 1,
                   ny, MPI_DOUBLE, right, 0, cart, MPI_STATUS_IGNORE);
      MPI_Sendrecv(a + nx * stride + 1, ny, MPI_DOUBLE, right, 1, a + 0 * stride + 1, ny,
                   MPI_DOUBLE, left, 1, cart, MPI_STATUS_IGNORE);
      MPI_Sendrecv(a + stride + 1, 1, column, down, 2, a + stride + ny + 1, 1, column, up,
                   2, cart, MPI_STATUS_IGNORE);
      MPI_Sendrecv(a + stride + ny, 1, column, up, 3, a + stride + 0, 1, column, down, 3,
                   cart, MPI_STATUS_IGNORE);
    }
    if (every > 0 && (sweep % every == 0 || sweep == sweeps)) {
      for (int i = 0; i < nx; ++i)
        memcpy(piece + (size_t)i * ny, a + (i + 1) * stride + 1,
               (size_t)ny * sizeof *piece);
      const int rc =
          gather ? zorv_mpi_tile2d(cart, name, sweep, bbox, n, n, i0, j0, nx, ny, piece)
                 : zorv_tile2d(name, sweep, bbox, n, n, i0, j0, nx, ny, piece);
      if (rc == 0)
        ++sent;
      else
        ++failed;
    }
    if (sweep == sweeps) MPI_Allreduce(&worst, &residual, 1, MPI_DOUBLE, MPI_MAX, cart);
  }
  const double seconds = MPI_Wtime() - started;
  double slowest = 0.0;
  MPI_Reduce(&seconds, &slowest, 1, MPI_DOUBLE, MPI_MAX, 0, cart);
  if (rank == 0)
    printf(
        "sor_mpi: %d sweeps in %.3f s, last step %.6g, rank 0 sent %d pieces (%d failed)\n",
        sweeps, slowest, residual, sent, failed);

  MPI_Type_free(&column);
  free(piece);
  free(fixed);
  free(a);
  MPI_Comm_free(&cart);
  MPI_Finalize();
  return 0;
}
