! zorv_api.f90 - the sender library for modern Fortran: `use zorv_api`.
!
! Two layers:
!   - bind(C) interfaces to the reference bindings of zorv_api.h
!     (zorv_bbser2d_ and the others): every argument by address, checked by
!     the compiler, sent exactly as given. The name must end in c_null_char,
!     and arrays are sent in array element order.
!   - generic functions in natural Fortran order: zorv_curve, zorv_points,
!     zorv_field and zorv_volume take assumed-shape arrays of real64 or
!     real32 and a character name (trailing blanks trimmed, the NUL added).
!     A field is phi(nx, ny), x index first; a volume v(nx, ny, nz).
!     zorv_tile sends one process's piece of a larger field or volume
!     (see zorv_tile below).
!
! The wire wants the x index slowest (value i*ny + j of a field is x index i,
! y index j; a volume has z fastest), which is the opposite of Fortran's
! storage order. zorv_field and zorv_volume therefore send a reordered copy:
! one temporary array of the same number of doubles (8 bytes a value,
! 33.6 MB for 2049 x 2049) from the heap for the length of the call, and one
! pass over the values, about a third of the time of the send itself. A
! program that keeps its grid as phi(ny, nx) and wants no copy calls
! zorv_bbser2d_ directly.
!
! Every function returns what the library returns: 0 when the message was
! written, 1 when it was not (no server, a deadline, the server gone; the
! library prints why). The generic functions also return 1, after one line on
! the error unit, when the sizes do not fit a message (more than 2**31 - 1
! values) or the temporary array cannot be allocated; nothing is sent then.
module zorv_api
  use, intrinsic :: iso_c_binding, only: c_int, c_double, c_char, c_null_char, c_long_long
  use, intrinsic :: iso_fortran_env, only: real32, real64, int64, error_unit
  implicit none
  private

  public :: zorv_ser_, zorv_mser_, zorv_bbser_, zorv_bbmser_
  public :: zorv_bbser2d_, zorv_bbmser2d_, zorv_ser3d_, zorv_mser3d_
  public :: zorv_tile2d_, zorv_mtile2d_, zorv_tile3d_, zorv_mtile3d_
  public :: zorv_flush_, zorv_stats_
  public :: zorv_curve, zorv_points, zorv_field, zorv_volume, zorv_tile

  ! The largest value count a message can carry (a signed 32-bit word).
  integer(int64), parameter :: max_values = 2147483647_int64

  interface
    integer(c_int) function zorv_ser_(name, time, x, y, n) bind(C, name='zorv_ser_')
      import :: c_int, c_double, c_char
      character(kind=c_char), intent(in) :: name(*)
      real(c_double), intent(in) :: time, x(*), y(*)
      integer(c_int), intent(in) :: n
    end function

    integer(c_int) function zorv_mser_(name, m, times, x, y, counts) &
        bind(C, name='zorv_mser_')
      import :: c_int, c_double, c_char
      character(kind=c_char), intent(in) :: name(*)
      integer(c_int), intent(in) :: m, counts(*)
      real(c_double), intent(in) :: times(*), x(*), y(*)
    end function

    integer(c_int) function zorv_bbser_(name, time, bb, n, values) &
        bind(C, name='zorv_bbser_')
      import :: c_int, c_double, c_char
      character(kind=c_char), intent(in) :: name(*)
      real(c_double), intent(in) :: time, bb(2), values(*)
      integer(c_int), intent(in) :: n
    end function

    integer(c_int) function zorv_bbmser_(name, m, times, bb, counts, values) &
        bind(C, name='zorv_bbmser_')
      import :: c_int, c_double, c_char
      character(kind=c_char), intent(in) :: name(*)
      integer(c_int), intent(in) :: m, counts(*)
      real(c_double), intent(in) :: times(*), bb(*), values(*)
    end function

    ! values(i*ny + j + 1) is x index i, y index j (from 0): phi(ny, nx).
    integer(c_int) function zorv_bbser2d_(name, time, bbox, nx, ny, values) &
        bind(C, name='zorv_bbser2d_')
      import :: c_int, c_double, c_char
      character(kind=c_char), intent(in) :: name(*)
      real(c_double), intent(in) :: time, bbox(4), values(*)
      integer(c_int), intent(in) :: nx, ny
    end function

    integer(c_int) function zorv_bbmser2d_(name, m, times, bbox, nx, ny, values) &
        bind(C, name='zorv_bbmser2d_')
      import :: c_int, c_double, c_char
      character(kind=c_char), intent(in) :: name(*)
      integer(c_int), intent(in) :: m, nx(*), ny(*)
      real(c_double), intent(in) :: times(*), bbox(*), values(*)
    end function

    ! x slowest, z fastest: v(nz, ny, nx).
    integer(c_int) function zorv_ser3d_(name, time, nx, ny, nz, values) &
        bind(C, name='zorv_ser3d_')
      import :: c_int, c_double, c_char
      character(kind=c_char), intent(in) :: name(*)
      real(c_double), intent(in) :: time, values(*)
      integer(c_int), intent(in) :: nx, ny, nz
    end function

    integer(c_int) function zorv_mser3d_(name, m, times, nx, ny, nz, values) &
        bind(C, name='zorv_mser3d_')
      import :: c_int, c_double, c_char
      character(kind=c_char), intent(in) :: name(*)
      integer(c_int), intent(in) :: m, nx(*), ny(*), nz(*)
      real(c_double), intent(in) :: times(*), values(*)
    end function

    ! One piece of a global gnx x gny field: nx x ny values in the order of
    ! zorv_bbser2d_ (values(i*ny + j + 1) is piece index i, j), whose first
    ! point has the global indices (i0, j0) counted from 0.
    integer(c_int) function zorv_tile2d_(name, time, bbox, gnx, gny, i0, j0, nx, ny, &
                                         values) bind(C, name='zorv_tile2d_')
      import :: c_int, c_double, c_char
      character(kind=c_char), intent(in) :: name(*)
      real(c_double), intent(in) :: time, bbox(4), values(*)
      integer(c_int), intent(in) :: gnx, gny, i0, j0, nx, ny
    end function

    integer(c_int) function zorv_mtile2d_(name, m, times, bbox, gnx, gny, i0, j0, nx, ny, &
                                          values) bind(C, name='zorv_mtile2d_')
      import :: c_int, c_double, c_char
      character(kind=c_char), intent(in) :: name(*)
      integer(c_int), intent(in) :: m, gnx(*), gny(*), i0(*), j0(*), nx(*), ny(*)
      real(c_double), intent(in) :: times(*), bbox(*), values(*)
    end function

    ! One piece of a global gnx x gny x gnz volume, x slowest: v(nz, ny, nx).
    integer(c_int) function zorv_tile3d_(name, time, gnx, gny, gnz, i0, j0, k0, nx, ny, nz, &
                                         values) bind(C, name='zorv_tile3d_')
      import :: c_int, c_double, c_char
      character(kind=c_char), intent(in) :: name(*)
      real(c_double), intent(in) :: time, values(*)
      integer(c_int), intent(in) :: gnx, gny, gnz, i0, j0, k0, nx, ny, nz
    end function

    integer(c_int) function zorv_mtile3d_(name, m, times, gnx, gny, gnz, i0, j0, k0, &
                                          nx, ny, nz, values) bind(C, name='zorv_mtile3d_')
      import :: c_int, c_double, c_char
      character(kind=c_char), intent(in) :: name(*)
      integer(c_int), intent(in) :: m, gnx(*), gny(*), gnz(*), i0(*), j0(*), k0(*)
      integer(c_int), intent(in) :: nx(*), ny(*), nz(*)
      real(c_double), intent(in) :: times(*), values(*)
    end function

    ! The send queue: wait up to timeout seconds (< 0: as long as it takes)
    ! for every queued message; 0 when the queue is empty, 1 on time out.
    integer(c_int) function zorv_flush_(timeout) bind(C, name='zorv_flush_')
      import :: c_int, c_double
      real(c_double), intent(in) :: timeout
    end function

    ! The queue's counters; 1 with every counter 0 when the queue is off.
    integer(c_int) function zorv_stats_(queued, sent, dropped, failed) &
        bind(C, name='zorv_stats_')
      import :: c_int, c_long_long
      integer(c_long_long), intent(out) :: queued, sent, dropped, failed
    end function
  end interface

  ! One curve in box form: values evenly spaced from bounds(1) to bounds(2).
  interface zorv_curve
    module procedure curve_r64, curve_r32
  end interface

  ! One curve as points (x(i), y(i)); x and y of the same size.
  interface zorv_points
    module procedure points_r64, points_r32
  end interface

  ! One field phi(nx, ny) over bbox = (xmin, xmax, ymin, ymax).
  interface zorv_field
    module procedure field_r64, field_r32
  end interface

  ! One volume v(nx, ny, nz).
  interface zorv_volume
    module procedure volume_r64, volume_r32
  end interface

  ! One process's piece of a larger field or volume; the server assembles
  ! the pieces of one (name, time) into one frame of the global shape.
  !   zorv_tile(name, time, bbox, gnx, gny, i0, j0, phi(nx, ny))
  !   zorv_tile(name, time, gnx, gny, gnz, i0, j0, k0, v(nx, ny, nz))
  ! bbox is the box of the whole field. i0, j0 (and k0) are the global
  ! indices of phi(1, 1) (of v(1, 1, 1)) counted from 0, as in C: the piece
  ! phi(i, j) is the global point (i0 + i - 1, j0 + j - 1). A piece that does
  ! not lie inside the global shape is refused with a line, nothing sent.
  interface zorv_tile
    module procedure tile2d_r64, tile2d_r32, tile3d_r64, tile3d_r32
  end interface

contains

  function c_name(name) result(s)
    character(len=*), intent(in) :: name
    character(kind=c_char, len=len_trim(name) + 1) :: s
    s = trim(name) // c_null_char
  end function

  ! True when a message can carry an array of this shape: each side and the
  ! number of values fit a signed 32-bit word. Otherwise says so.
  logical function fits(who, extents)
    character(len=*), intent(in) :: who
    integer(int64), intent(in) :: extents(:)
    integer(int64) :: n
    integer :: d
    fits = all(extents <= max_values)
    n = 1
    do d = 1, size(extents)
      if (.not. fits) exit
      n = n * extents(d) ! both at most 2**31 - 1: no overflow
      fits = n <= max_values
    end do
    if (.not. fits) write (error_unit, '(a,a,*(i0,:,1x))') who, &
      ': an array of this shape does not fit a message (at most 2147483647 values): ', extents
  end function

  logical function allocated_ok(who, stat, n)
    character(len=*), intent(in) :: who
    integer, intent(in) :: stat
    integer(int64), intent(in) :: n
    allocated_ok = stat == 0
    if (.not. allocated_ok) write (error_unit, '(a,a,i0,a)') who, &
      ': no memory for the reordered copy of ', n, ' values; nothing sent.'
  end function

  integer function curve_r64(name, time, bounds, values) result(rc)
    character(len=*), intent(in) :: name
    real(real64), intent(in) :: time, bounds(2), values(:)
    rc = 1
    if (.not. fits('zorv_curve', shape(values, int64))) return
    ! A non-contiguous section is made contiguous by the compiler for the call.
    rc = zorv_bbser_(c_name(name), time, bounds, int(size(values), c_int), values)
  end function

  integer function curve_r32(name, time, bounds, values) result(rc)
    character(len=*), intent(in) :: name
    real(real64), intent(in) :: time, bounds(2)
    real(real32), intent(in) :: values(:)
    rc = 1
    if (.not. fits('zorv_curve', shape(values, int64))) return
    rc = zorv_bbser_(c_name(name), time, bounds, int(size(values), c_int), &
                     real(values, real64))
  end function

  integer function points_r64(name, time, x, y) result(rc)
    character(len=*), intent(in) :: name
    real(real64), intent(in) :: time, x(:), y(:)
    rc = 1
    if (size(x) /= size(y)) then
      write (error_unit, '(a,i0,a,i0,a)') 'zorv_points: ', size(x), ' x values but ', &
        size(y), ' y values; nothing sent.'
      return
    end if
    if (.not. fits('zorv_points', shape(x, int64))) return
    rc = zorv_ser_(c_name(name), time, x, y, int(size(x), c_int))
  end function

  integer function points_r32(name, time, x, y) result(rc)
    character(len=*), intent(in) :: name
    real(real64), intent(in) :: time
    real(real32), intent(in) :: x(:), y(:)
    rc = points_r64(name, time, real(x, real64), real(y, real64))
  end function

  integer function field_r64(name, time, bbox, phi) result(rc)
    character(len=*), intent(in) :: name
    real(real64), intent(in) :: time, bbox(4), phi(:, :)
    real(real64), allocatable :: wire(:, :)
    integer :: stat
    rc = 1
    if (.not. fits('zorv_field', shape(phi, int64))) return
    allocate (wire(size(phi, 2), size(phi, 1)), stat=stat)
    if (.not. allocated_ok('zorv_field', stat, size(phi, kind=int64))) return
    call to_wire(phi, size(phi, 1), size(phi, 2), 1, wire)
    rc = zorv_bbser2d_(c_name(name), time, bbox, int(size(phi, 1), c_int), &
                       int(size(phi, 2), c_int), wire)
  end function

  integer function field_r32(name, time, bbox, phi) result(rc)
    character(len=*), intent(in) :: name
    real(real64), intent(in) :: time, bbox(4)
    real(real32), intent(in) :: phi(:, :)
    rc = 1
    if (.not. fits('zorv_field', shape(phi, int64))) return
    rc = field_r64(name, time, bbox, real(phi, real64))
  end function

  integer function volume_r64(name, time, v) result(rc)
    character(len=*), intent(in) :: name
    real(real64), intent(in) :: time, v(:, :, :)
    real(real64), allocatable :: wire(:, :, :)
    integer :: stat
    rc = 1
    if (.not. fits('zorv_volume', shape(v, int64))) return
    allocate (wire(size(v, 3), size(v, 2), size(v, 1)), stat=stat)
    if (.not. allocated_ok('zorv_volume', stat, size(v, kind=int64))) return
    call to_wire(v, size(v, 1), size(v, 2), size(v, 3), wire)
    rc = zorv_ser3d_(c_name(name), time, int(size(v, 1), c_int), &
                     int(size(v, 2), c_int), int(size(v, 3), c_int), wire)
  end function

  integer function volume_r32(name, time, v) result(rc)
    character(len=*), intent(in) :: name
    real(real64), intent(in) :: time
    real(real32), intent(in) :: v(:, :, :)
    rc = 1
    if (.not. fits('zorv_volume', shape(v, int64))) return
    rc = volume_r64(name, time, real(v, real64))
  end function

  ! The one reordering every generic makes: a(nx, ny, nz) in natural
  ! Fortran order (x fastest) into the wire's order (x slowest, z fastest);
  ! a field is a volume of nz = 1. Arrays are passed by sequence
  ! association, so the callers' 2D and 3D arrays both fit.
  subroutine to_wire(a, nx, ny, nz, wire)
    integer, intent(in) :: nx, ny, nz
    real(real64), intent(in) :: a(nx, ny, nz)
    real(real64), intent(out) :: wire(nz, ny, nx)
    integer :: i, j, k
    do k = 1, nz
      do j = 1, ny
        do i = 1, nx
          wire(k, j, i) = a(i, j, k)
        end do
      end do
    end do
  end subroutine

  ! True when every piece index lies in the global shape: 0 <= start and
  ! start + extent <= global side, for each dimension. Otherwise says so.
  logical function inside(who, global, start, extents)
    character(len=*), intent(in) :: who
    integer, intent(in) :: global(:), start(:)
    integer(int64), intent(in) :: extents(:)
    inside = all(start >= 0 .and. int(start, int64) + extents <= int(global, int64))
    if (.not. inside) write (error_unit, '(a,a,*(i0,:,1x))') who, &
      ': the piece does not lie inside the global shape (global, start from 0, piece): ', &
      global, start, extents
  end function

  integer function tile2d_r64(name, time, bbox, gnx, gny, i0, j0, phi) result(rc)
    character(len=*), intent(in) :: name
    real(real64), intent(in) :: time, bbox(4), phi(:, :)
    integer, intent(in) :: gnx, gny, i0, j0
    real(real64), allocatable :: wire(:, :)
    integer :: stat
    rc = 1
    if (.not. fits('zorv_tile', shape(phi, int64))) return
    if (.not. inside('zorv_tile', [gnx, gny], [i0, j0], shape(phi, int64))) return
    allocate (wire(size(phi, 2), size(phi, 1)), stat=stat)
    if (.not. allocated_ok('zorv_tile', stat, size(phi, kind=int64))) return
    call to_wire(phi, size(phi, 1), size(phi, 2), 1, wire)
    rc = zorv_tile2d_(c_name(name), time, bbox, int(gnx, c_int), int(gny, c_int), &
                      int(i0, c_int), int(j0, c_int), int(size(phi, 1), c_int), &
                      int(size(phi, 2), c_int), wire)
  end function

  integer function tile2d_r32(name, time, bbox, gnx, gny, i0, j0, phi) result(rc)
    character(len=*), intent(in) :: name
    real(real64), intent(in) :: time, bbox(4)
    real(real32), intent(in) :: phi(:, :)
    integer, intent(in) :: gnx, gny, i0, j0
    rc = tile2d_r64(name, time, bbox, gnx, gny, i0, j0, real(phi, real64))
  end function

  integer function tile3d_r64(name, time, gnx, gny, gnz, i0, j0, k0, v) result(rc)
    character(len=*), intent(in) :: name
    real(real64), intent(in) :: time, v(:, :, :)
    integer, intent(in) :: gnx, gny, gnz, i0, j0, k0
    real(real64), allocatable :: wire(:, :, :)
    integer :: stat
    rc = 1
    if (.not. fits('zorv_tile', shape(v, int64))) return
    if (.not. inside('zorv_tile', [gnx, gny, gnz], [i0, j0, k0], shape(v, int64))) return
    allocate (wire(size(v, 3), size(v, 2), size(v, 1)), stat=stat)
    if (.not. allocated_ok('zorv_tile', stat, size(v, kind=int64))) return
    call to_wire(v, size(v, 1), size(v, 2), size(v, 3), wire)
    rc = zorv_tile3d_(c_name(name), time, int(gnx, c_int), int(gny, c_int), &
                      int(gnz, c_int), int(i0, c_int), int(j0, c_int), int(k0, c_int), &
                      int(size(v, 1), c_int), int(size(v, 2), c_int), &
                      int(size(v, 3), c_int), wire)
  end function

  integer function tile3d_r32(name, time, gnx, gny, gnz, i0, j0, k0, v) result(rc)
    character(len=*), intent(in) :: name
    real(real64), intent(in) :: time
    real(real32), intent(in) :: v(:, :, :)
    integer, intent(in) :: gnx, gny, gnz, i0, j0, k0
    rc = tile3d_r64(name, time, gnx, gny, gnz, i0, j0, k0, real(v, real64))
  end function

end module zorv_api
