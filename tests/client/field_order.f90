! A Fortran program that declares its field the way the wire wants it:
! phi(ny, nx), filled as phi(j, i) for x index i and y index j. Fortran keeps
! the first index fastest, so value phi(j, i) lies at position (i-1)*ny + (j-1)
! of the array, the wire's position for x index i-1 and y index j-1. Each
! value says where it belongs: 10 * (x index) + (y index), counted from 0.
program field_order
  integer, parameter :: nx = 4, ny = 3
  integer zorv_bbser2d
  external zorv_bbser2d
  double precision t, bbox(4), phi(ny, nx)
  integer i, j, ierr

  do i = 1, nx
    do j = 1, ny
      phi(j, i) = 10 * (i - 1) + (j - 1)
    end do
  end do
  t = 1.0d0
  bbox = (/ 0.0d0, 3.0d0, 0.0d0, 2.0d0 /)
  ierr = zorv_bbser2d('order'//char(0), t, bbox, nx, ny, phi)
  print '(a,i0)', 'zorv_bbser2d=', ierr
end program field_order
