/*
 * zorv_mpi.h - pieces of a parallel run, gathered per node before sending.
 *
 * With one connection per rank per frame, thousands of ranks make thousands
 * of connections per frame. These calls gather the pieces of the ranks of
 * each node onto one leader, which sends them to the display server in one
 * multi-piece message (zorv_mtile2d, zorv_mtile3d of zorv_api.h). The server
 * assembles the frame from every leader's pieces as it would from single
 * pieces.
 *
 * Collective: every rank of `comm` calls the same function with the same
 * name, time stamp, global shape (and box); each passes its own piece (the
 * arguments of zorv_tile2d / zorv_tile3d). The gather (MPI_Gather and
 * MPI_Gatherv within the node) is the only communication; the leader then
 * sends with the deadlines of zorv_api (ZORV_CONNECT_TIMEOUT, ZORV_TIMEOUT),
 * so a stalled or absent server costs the other ranks nothing beyond the
 * gather.
 *
 * Nodes: the ranks that share memory (MPI_Comm_split_type with
 * MPI_COMM_TYPE_SHARED), or, when the environment variable
 * ZORV_MPI_RANKS_PER_SENDER holds a positive number r, groups of r
 * consecutive ranks (for trying the gather on one machine); any other value
 * (zero, negative, not a whole number, past INT_MAX) is reported on standard
 * error by rank 0 and the ranks are grouped by node. The split is
 * made at the first call on a communicator and kept with it (an MPI
 * attribute, freed with the communicator).
 *
 * Result, on every rank: 0 when this rank's piece was handed on (the leader:
 * when the message was sent), 1 when the leader could not send it, 2 when an
 * MPI call failed or memory for the gather could not be had. Only the leader
 * allocates: room for its node's pieces, freed before the call returns.
 *
 * Fortran: zorv_mpi_tile2d_ and zorv_mpi_tile3d_ take every argument by
 * address and the communicator as a Fortran handle (INTEGER).
 */
#ifndef ZORV_MPI_H
#define ZORV_MPI_H

#include <mpi.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZORV_MPI_RANKS_PER_SENDER_ENV "ZORV_MPI_RANKS_PER_SENDER"

int zorv_mpi_tile2d(MPI_Comm comm, const char *name, double time, const double *bbox,
                    int gnx, int gny, int i0, int j0, int nx, int ny, const double *values);
int zorv_mpi_tile3d(MPI_Comm comm, const char *name, double time, int gnx, int gny, int gnz,
                    int i0, int j0, int k0, int nx, int ny, int nz, const double *values);

int zorv_mpi_tile2d_(const MPI_Fint *comm, const char *name, const double *time,
                     const double *bbox, const int *gnx, const int *gny, const int *i0,
                     const int *j0, const int *nx, const int *ny, const double *values);
int zorv_mpi_tile3d_(const MPI_Fint *comm, const char *name, const double *time,
                     const int *gnx, const int *gny, const int *gnz, const int *i0,
                     const int *j0, const int *k0, const int *nx, const int *ny,
                     const int *nz, const double *values);

#ifdef __cplusplus
}
#endif

#endif
