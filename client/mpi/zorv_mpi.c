/* zorv_mpi.c - the node-level gather of pieces (see zorv_mpi.h). */
#include "zorv_mpi.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include "zorv_api.h"

/* What each rank tells its leader: where its piece lies and how many values
 * it carries. */
enum { HEAD_I0, HEAD_J0, HEAD_K0, HEAD_NX, HEAD_NY, HEAD_NZ, HEAD_COUNT, HEAD_WORDS };

/* Heads of nodes up to this size are gathered on the leader's stack; larger
 * nodes take them from the heap. */
#define STACK_HEADS 256

static int node_keyval = MPI_KEYVAL_INVALID;

/* The group size asked for in ZORV_MPI_RANKS_PER_SENDER: a whole number in
 * 1 .. INT_MAX and nothing else, or 0 for "group by node". Anything else is
 * reported (once, by rank 0 of comm) and ignored. */
static int ranks_per_sender(int rank) {
  const char *text = getenv(ZORV_MPI_RANKS_PER_SENDER_ENV);
  if (text == NULL || *text == '\0') return 0;
  char *end = NULL;
  errno = 0;
  const long value = strtol(text, &end, 10);
  if (errno == 0 && end != text && *end == '\0' && value > 0 && value <= INT_MAX)
    return (int)value;
  if (rank == 0)
    fprintf(stderr,
            "zorv_mpi: %s=\"%.40s\" is not a number of ranks from 1 to %d; "
            "grouping the ranks by node\n",
            ZORV_MPI_RANKS_PER_SENDER_ENV, text, INT_MAX);
  return 0;
}

static int free_node(MPI_Comm comm, int keyval, void *value, void *extra) {
  (void)comm;
  (void)keyval;
  (void)extra;
  MPI_Comm node = *(MPI_Comm *)value;
  free(value);
  return MPI_Comm_free(&node);
}

/* The group of ranks that share one sender, made at the first call on comm
 * and kept as an attribute of it (freed with comm). */
static int node_of(MPI_Comm comm, MPI_Comm *node) {
  int rc;
  if (node_keyval == MPI_KEYVAL_INVALID) {
    rc = MPI_Comm_create_keyval(MPI_COMM_NULL_COPY_FN, free_node, &node_keyval, NULL);
    if (rc != MPI_SUCCESS) return rc;
  }
  void *value = NULL;
  int found = 0;
  rc = MPI_Comm_get_attr(comm, node_keyval, &value, &found);
  if (rc != MPI_SUCCESS) return rc;
  if (found) {
    *node = *(MPI_Comm *)value;
    return MPI_SUCCESS;
  }

  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  const int per_sender = ranks_per_sender(rank);
  MPI_Comm made;
  if (per_sender > 0)
    rc = MPI_Comm_split(comm, rank / per_sender, rank, &made);
  else
    rc = MPI_Comm_split_type(comm, MPI_COMM_TYPE_SHARED, rank, MPI_INFO_NULL, &made);
  if (rc != MPI_SUCCESS) return rc;
  MPI_Comm *kept = malloc(sizeof *kept);
  if (kept == NULL) {
    MPI_Comm_free(&made);
    return MPI_ERR_NO_MEM;
  }
  *kept = made;
  rc = MPI_Comm_set_attr(comm, node_keyval, kept);
  if (rc != MPI_SUCCESS) {
    MPI_Comm_free(kept);
    free(kept);
    return rc;
  }
  *node = made;
  return MPI_SUCCESS;
}

/* Gathers the node's pieces onto its leader (node rank 0), which sends them
 * as one message. volume: 3D pieces. */
static int gather_and_send(MPI_Comm comm, int volume, const char *name, double time,
                           const double *bbox, const int shape[3], const int at[3],
                           const int size[3], const double *values) {
  MPI_Comm node;
  if (node_of(comm, &node) != MPI_SUCCESS) return 2;
  int rank = 0, ranks = 0;
  MPI_Comm_rank(node, &rank);
  MPI_Comm_size(node, &ranks);

  const long long count = (long long)size[0] * size[1] * size[2];
  int head[HEAD_WORDS] = {at[0],
                          at[1],
                          at[2],
                          size[0],
                          size[1],
                          size[2],
                          count > 0 && count <= 0x7fffffff ? (int)count : 0};

  int stack_heads[STACK_HEADS * HEAD_WORDS];
  int *heads = NULL;
  if (rank == 0) {
    heads = ranks <= STACK_HEADS ? stack_heads
                                 : malloc((size_t)ranks * HEAD_WORDS * sizeof *heads);
    if (heads == NULL) {
      fprintf(stderr, "zorv_mpi: no memory for the heads of %d ranks\n", ranks);
      MPI_Abort(comm, 2);
    }
  }
  if (MPI_Gather(head, HEAD_WORDS, MPI_INT, heads, HEAD_WORDS, MPI_INT, 0, node) !=
      MPI_SUCCESS) {
    if (heads != stack_heads) free(heads);
    return 2;
  }

  /* The leader makes room for every piece and tells the node whether it
   * could: without room nobody sends values, and the frame goes without
   * this node's pieces (partial on the server). */
  int *counts = NULL, *displs = NULL;
  double *all = NULL;
  long long total = 0;
  int go = 1;
  if (rank == 0) {
    for (int r = 0; r < ranks; ++r) total += heads[r * HEAD_WORDS + HEAD_COUNT];
    counts = malloc((size_t)ranks * sizeof *counts);
    displs = malloc((size_t)ranks * sizeof *displs);
    all = malloc((size_t)(total > 0 ? total : 1) * sizeof *all);
    go = counts != NULL && displs != NULL && all != NULL && total <= 0x7fffffff;
    if (go) {
      int next = 0;
      for (int r = 0; r < ranks; ++r) {
        counts[r] = heads[r * HEAD_WORDS + HEAD_COUNT];
        displs[r] = next;
        next += counts[r];
      }
    }
  }
  int status = 0;
  if (MPI_Bcast(&go, 1, MPI_INT, 0, node) != MPI_SUCCESS) status = 2;
  if (status == 0 && go &&
      MPI_Gatherv(values, head[HEAD_COUNT], MPI_DOUBLE, all, counts, displs, MPI_DOUBLE, 0,
                  node) != MPI_SUCCESS)
    status = 2;
  if (status == 0 && !go) status = 2;

  if (status == 0 && rank == 0) {
    int m = 0;
    int *arrays = malloc((size_t)ranks * 9 * sizeof *arrays);
    double *times = malloc((size_t)ranks * sizeof *times);
    double *boxes = volume ? NULL : malloc((size_t)ranks * 4 * sizeof *boxes);
    if (arrays == NULL || times == NULL || (!volume && boxes == NULL)) {
      status = 2;
    } else {
      int *gx = arrays, *gy = gx + ranks, *gz = gy + ranks, *x0 = gz + ranks,
          *y0 = x0 + ranks, *z0 = y0 + ranks, *sx = z0 + ranks, *sy = sx + ranks,
          *sz = sy + ranks;
      /* A rank with an empty piece adds nothing to the message. */
      for (int r = 0; r < ranks; ++r) {
        const int *h = heads + r * HEAD_WORDS;
        if (h[HEAD_COUNT] == 0) continue;
        times[m] = time;
        gx[m] = shape[0];
        gy[m] = shape[1];
        gz[m] = shape[2];
        x0[m] = h[HEAD_I0];
        y0[m] = h[HEAD_J0];
        z0[m] = h[HEAD_K0];
        sx[m] = h[HEAD_NX];
        sy[m] = h[HEAD_NY];
        sz[m] = h[HEAD_NZ];
        if (!volume)
          for (int k = 0; k < 4; ++k) boxes[4 * m + k] = bbox[k];
        ++m;
      }
      if (m > 0)
        status = volume
                     ? zorv_mtile3d(name, m, times, gx, gy, gz, x0, y0, z0, sx, sy, sz, all)
                     : zorv_mtile2d(name, m, times, boxes, gx, gy, x0, y0, sx, sy, all);
    }
    free(arrays);
    free(times);
    free(boxes);
  }
  free(counts);
  free(displs);
  free(all);
  if (heads != stack_heads) free(heads);
  return status;
}

int zorv_mpi_tile2d(MPI_Comm comm, const char *name, double time, const double *bbox,
                    int gnx, int gny, int i0, int j0, int nx, int ny,
                    const double *values) {
  const int shape[3] = {gnx, gny, 1}, at[3] = {i0, j0, 0}, size[3] = {nx, ny, 1};
  return gather_and_send(comm, 0, name, time, bbox, shape, at, size, values);
}

int zorv_mpi_tile3d(MPI_Comm comm, const char *name, double time, int gnx, int gny, int gnz,
                    int i0, int j0, int k0, int nx, int ny, int nz, const double *values) {
  const int shape[3] = {gnx, gny, gnz}, at[3] = {i0, j0, k0}, size[3] = {nx, ny, nz};
  return gather_and_send(comm, 1, name, time, NULL, shape, at, size, values);
}

int zorv_mpi_tile2d_(const MPI_Fint *comm, const char *name, const double *time,
                     const double *bbox, const int *gnx, const int *gny, const int *i0,
                     const int *j0, const int *nx, const int *ny, const double *values) {
  return zorv_mpi_tile2d(MPI_Comm_f2c(*comm), name, *time, bbox, *gnx, *gny, *i0, *j0, *nx,
                         *ny, values);
}

int zorv_mpi_tile3d_(const MPI_Fint *comm, const char *name, const double *time,
                     const int *gnx, const int *gny, const int *gnz, const int *i0,
                     const int *j0, const int *k0, const int *nx, const int *ny,
                     const int *nz, const double *values) {
  return zorv_mpi_tile3d(MPI_Comm_f2c(*comm), name, *time, *gnx, *gny, *gnz, *i0, *j0, *k0,
                         *nx, *ny, *nz, values);
}
