! A rotating dipole, sent from modern Fortran through the module zorv_api:
! the field in natural order phi(nx, ny), x index first, and its cut along x
! through the centre as a curve. No NUL, no EXTERNAL, no transposing by hand.
!
!   DAXOHOST=127.0.0.1 DAXOPORT=7653 ./modern_f [frames]
program modern
  use zorv_api
  use, intrinsic :: iso_fortran_env, only: real64
  implicit none
  integer, parameter :: nx = 80, ny = 48
  real(real64), parameter :: bbox(4) = [-2.0_real64, 2.0_real64, -1.2_real64, 1.2_real64]
  real(real64) :: phi(nx, ny), x(nx), y(ny), t, px, py
  integer :: i, j, f, frames, failed
  character(len=16) :: arg

  frames = 100
  if (command_argument_count() >= 1) then
    call get_command_argument(1, arg)
    read (arg, *) frames
  end if
  x = [(bbox(1) + (bbox(2) - bbox(1)) * (i - 1) / (nx - 1), i = 1, nx)]
  y = [(bbox(3) + (bbox(4) - bbox(3)) * (j - 1) / (ny - 1), j = 1, ny)]

  failed = 0
  do f = 0, frames - 1
    t = 0.05_real64 * f
    px = 0.6_real64 * cos(t)
    py = 0.6_real64 * sin(t)
    ! phi(i, j) is the point (x(i), y(j)).
    do j = 1, ny
      do i = 1, nx
        phi(i, j) = charge(x(i) - px, y(j) - py) - charge(x(i) + px, y(j) + py)
      end do
    end do
    if (zorv_field('dipole', t, bbox, phi) /= 0) failed = failed + 1
    if (zorv_curve('dipole-cut', t, bbox(1:2), phi(:, ny / 2)) /= 0) failed = failed + 1
  end do
  print '(a,i0,a,i0,a)', 'modern_f: sent ', frames, ' frames (', failed, ' sends failed)'
  if (failed /= 0) stop 1

contains

  ! The potential of a unit charge, softened at its centre.
  pure real(real64) function charge(dx, dy)
    real(real64), intent(in) :: dx, dy
    charge = 1 / sqrt(dx * dx + dy * dy + 0.05_real64)
  end function

end program modern
