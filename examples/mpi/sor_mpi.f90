! The four-electrode problem relaxed by red-black SOR over a 2D Cartesian
! decomposition, each rank sending its piece every K sweeps: the Fortran
! twin of sor_mpi.c, with the same arithmetic in the same order, so that its
! frames are bit-identical to the C program's on any number of ranks.
!
!   DAXOHOST=127.0.0.1 DAXOPORT=7653 mpirun -n 4 ./sor_mpi_f [N [SWEEPS [K [GATHER]]]]
!   (defaults 1025, 2000, 100, 0; GATHER 1 sends through zorv_mpi_tile2d)
!
! The field is declared a(0:ny+1, 0:nx+1), y first: the wire's order, in
! which y runs fastest (docs/client.md), so a piece is the block a(1:ny, 1:nx).
program sor_mpi_f
  use mpi
  implicit none
  integer, external :: zorv_tile2d, zorv_mpi_tile2d
  double precision, parameter :: omega = 1.7d0
  integer :: n, sweeps, every, gather
  integer :: ierr, nranks, rank, cart, dims(2), coords(2), left, right, down, up
  logical :: periods(2)
  integer :: i0, nx, j0, ny, i, j, gi, gj, colour, sweep, sent, failed, rc, column
  double precision, allocatable :: a(:,:), piece(:,:)
  logical, allocatable :: fixed(:,:)
  double precision :: h, c, p, r, step, worst, residual, bbox(4), started, seconds, slowest
  character(len=32) :: arg

  call MPI_Init(ierr)
  n = 1025; sweeps = 2000; every = 100; gather = 0
  if (command_argument_count() >= 1) then
    call get_command_argument(1, arg); read (arg, *) n
  end if
  if (command_argument_count() >= 2) then
    call get_command_argument(2, arg); read (arg, *) sweeps
  end if
  if (command_argument_count() >= 3) then
    call get_command_argument(3, arg); read (arg, *) every
  end if
  if (command_argument_count() >= 4) then
    call get_command_argument(4, arg); read (arg, *) gather
  end if

  call MPI_Comm_size(MPI_COMM_WORLD, nranks, ierr)
  dims = 0
  periods = .false.
  call MPI_Dims_create(nranks, 2, dims, ierr)
  call MPI_Cart_create(MPI_COMM_WORLD, 2, dims, periods, .false., cart, ierr)
  call MPI_Comm_rank(cart, rank, ierr)
  call MPI_Cart_coords(cart, rank, 2, coords, ierr)
  if (n < 5 .or. n < 2 * dims(1) .or. n < 2 * dims(2)) then
    if (rank == 0) write (0, '(a)') 'sor_mpi_f: the grid is too small for the ranks'
    call MPI_Abort(MPI_COMM_WORLD, 2, ierr)
  end if
  call MPI_Cart_shift(cart, 0, 1, left, right, ierr)
  call MPI_Cart_shift(cart, 1, 1, down, up, ierr)
  call split(n, dims(1), coords(1), i0, nx)
  call split(n, dims(2), coords(2), j0, ny)

  allocate (a(0:ny + 1, 0:nx + 1), fixed(0:ny + 1, 0:nx + 1), piece(ny, nx))
  a = 0d0
  fixed = .false.
  do i = 0, nx + 1
    do j = 0, ny + 1
      gi = i0 + i - 1
      gj = j0 + j - 1
      if (gi >= 0 .and. gi < n .and. gj >= 0 .and. gj < n) &
        a(j, i) = initial(gi, gj, n, fixed(j, i))
    end do
  end do

  ! A row along x: one value per column, ny + 2 apart.
  call MPI_Type_vector(nx, 1, ny + 2, MPI_DOUBLE_PRECISION, column, ierr)
  call MPI_Type_commit(column, ierr)

  h = 2d0 / (n - 1)
  c = (1d0 / h) / h
  bbox = (/ -1d0, 1d0, -1d0, 1d0 /)
  if (rank == 0) write (*, '(a,i0,a,i0,a,i0,a,i0,a)') 'sor_mpi_f: ', nranks, ' ranks, grid ', &
    n, ' x ', n, ', ', sweeps, ' sweeps'

  sent = 0
  failed = 0
  residual = 0d0
  call MPI_Barrier(cart, ierr)
  started = MPI_Wtime()
  do sweep = 1, sweeps
    worst = 0d0
    do colour = 0, 1
      do i = 1, nx
        gi = i0 + i - 1
        do j = 1, ny
          gj = j0 + j - 1
          if (mod(gi + gj, 2) /= colour .or. fixed(j, i)) cycle
          p = a(j, i)
          r = c * ((a(j, i + 1) - 2d0 * p) + a(j, i - 1)) + &
              c * ((a(j + 1, i) - 2d0 * p) + a(j - 1, i))
          step = r / (4d0 * c)
          a(j, i) = p + omega * step
          worst = max(worst, abs(step))
        end do
      end do
      call MPI_Sendrecv(a(1, 1), ny, MPI_DOUBLE_PRECISION, left, 0, a(1, nx + 1), ny, &
                        MPI_DOUBLE_PRECISION, right, 0, cart, MPI_STATUS_IGNORE, ierr)
      call MPI_Sendrecv(a(1, nx), ny, MPI_DOUBLE_PRECISION, right, 1, a(1, 0), ny, &
                        MPI_DOUBLE_PRECISION, left, 1, cart, MPI_STATUS_IGNORE, ierr)
      call MPI_Sendrecv(a(1, 1), 1, column, down, 2, a(ny + 1, 1), 1, column, up, 2, &
                        cart, MPI_STATUS_IGNORE, ierr)
      call MPI_Sendrecv(a(ny, 1), 1, column, up, 3, a(0, 1), 1, column, down, 3, &
                        cart, MPI_STATUS_IGNORE, ierr)
    end do
    if (every > 0) then
      if (mod(sweep, every) == 0 .or. sweep == sweeps) then
        piece = a(1:ny, 1:nx)
        if (gather /= 0) then
          rc = zorv_mpi_tile2d(cart, 'phi_mpi'//char(0), dble(sweep), bbox, n, n, i0, j0, &
                               nx, ny, piece)
        else
          rc = zorv_tile2d('phi_mpi'//char(0), dble(sweep), bbox, n, n, i0, j0, nx, ny, piece)
        end if
        if (rc == 0) then
          sent = sent + 1
        else
          failed = failed + 1
        end if
      end if
    end if
    if (sweep == sweeps) call MPI_Allreduce(worst, residual, 1, MPI_DOUBLE_PRECISION, MPI_MAX, &
                                            cart, ierr)
  end do
  seconds = MPI_Wtime() - started
  call MPI_Reduce(seconds, slowest, 1, MPI_DOUBLE_PRECISION, MPI_MAX, 0, cart, ierr)
  if (rank == 0) write (*, '(a,i0,a,f0.3,a,i0,a,i0,a)') 'sor_mpi_f: ', sweeps, ' sweeps in ', &
    slowest, ' s, rank 0 sent ', sent, ' pieces (', failed, ' failed)'

  call MPI_Type_free(column, ierr)
  call MPI_Comm_free(cart, ierr)
  call MPI_Finalize(ierr)

contains

  ! The part [first, first + count) of n points that part c of p gets.
  subroutine split(n, p, c, first, count)
    integer, intent(in) :: n, p, c
    integer, intent(out) :: first, count
    first = int(int(n, 8) * c / p)
    count = int(int(n, 8) * (c + 1) / p) - first
  end subroutine split

  ! The mivol layout in global indices from 0: the box's edge at 0, side
  ! electrodes at 2, the top and bottom ones at -3 (over the sides).
  double precision function initial(i, j, n, held)
    integer, intent(in) :: i, j, n
    logical, intent(out) :: held
    integer :: i1, i2, j1, j2, i3, i4
    i1 = (n - 1) / 4; i2 = n - 1 - i1; j1 = (n - 1) / 4; j2 = n - 1 - j1
    i3 = 3 * (n - 1) / 8; i4 = n - 1 - i3
    held = .true.
    if ((j == j1 .or. j == j2) .and. i >= i3 .and. i <= i4) then
      initial = -3d0
    else if ((i == i1 .or. i == i2) .and. j >= j1 .and. j <= j2) then
      initial = 2d0
    else if (i == 0 .or. i == n - 1 .or. j == 0 .or. j == n - 1) then
      initial = 0d0
    else
      held = .false.
      initial = dble(mod(i, 2)) + dble(mod(j, 2))
    end if
  end function initial

end program sor_mpi_f
