! Sends through the module zorv_api in natural Fortran order: a field
! phi(nx, ny) and a volume v(nx, ny, nz), each value saying where it belongs
! (100 * i + j, and 10000 * i + 100 * j + k, with i, j, k the x, y and z
! indices counted from 0), a real32 field the same way, a curve taken as a
! strided section, and a field whose name has trailing blanks. A test reads
! the server's frames and finds every value at its x, y (and z). Last, a
! field with a side of 2**31 values (and none in the other, so it takes no
! memory), which no message can carry: refused with a line, nothing sent.
! Then pieces: phi sent again as a field of the global shape nx x ny in
! three tiles (rows 1-2, and rows 3-5 split at column 2), v as a volume in
! two tiles along z, and a tile that leaves the global shape (refused).
! Every specific procedure of every generic is called: the real32 ones send
! the volume, the volume's tiles, the curve and the points again.
program fortran_module
  use zorv_api
  use, intrinsic :: iso_fortran_env, only: real32, real64, int64
  implicit none
  integer, parameter :: nx = 5, ny = 3, nz = 4
  real(real64) :: phi(nx, ny), v(nx, ny, nz), line(10)
  real(real32) :: phi4(nx, ny), v4(nx, ny, nz), line4(10)
  real(real64), allocatable :: wide(:, :)
  integer :: i, j, k

  do j = 1, ny
    do i = 1, nx
      phi(i, j) = 100 * (i - 1) + (j - 1)
      do k = 1, nz
        v(i, j, k) = 10000 * (i - 1) + 100 * (j - 1) + (k - 1)
      end do
    end do
  end do
  phi4 = real(phi, real32)
  v4 = real(v, real32)
  do i = 1, size(line)
    line(i) = i
  end do
  line4 = real(line, real32)

  print '(a,i0)', 'field=', zorv_field('order', 1.0_real64, [0d0, 4d0, 0d0, 2d0], phi)
  print '(a,i0)', 'field32=', zorv_field('order32', 1.0_real64, [0d0, 4d0, 0d0, 2d0], phi4)
  print '(a,i0)', 'volume=', zorv_volume('cube', 2.0_real64, v)
  print '(a,i0)', 'volume32=', zorv_volume('cube32', 2.0_real64, v4)
  print '(a,i0)', 'curve32=', zorv_curve('odd32', 3.0_real64, [0d0, 1d0], line4(1::2))
  print '(a,i0)', 'points32=', zorv_points('pts32', 4.0_real64, line4(1:3), line4(4:6))
  print '(a,i0)', 'curve=', zorv_curve('odd', 3.0_real64, [0d0, 1d0], line(1::2))
  print '(a,i0)', 'points=', zorv_points('pts', 4.0_real64, line(1:3), line(4:6))
  print '(a,i0)', 'blanks=', zorv_field('padded   ', 5.0_real64, [0d0, 1d0, 0d0, 1d0], phi(2:3, :))
  allocate (wide(0, 2147483648_int64))
  print '(a,i0)', 'too_wide=', zorv_field('wide', 6.0_real64, [0d0, 1d0, 0d0, 1d0], wide)
  deallocate (wide)

  ! i0, j0 (k0): the global indices of the tile's first point, from 0.
  print '(a,i0)', 'tile_a=', zorv_tile('tiled', 7.0_real64, [0d0, 4d0, 0d0, 2d0], nx, ny, &
                                       0, 0, phi(1:2, :))
  print '(a,i0)', 'tile_b=', zorv_tile('tiled', 7.0_real64, [0d0, 4d0, 0d0, 2d0], nx, ny, &
                                       2, 0, phi(3:5, 1:2))
  print '(a,i0)', 'tile_c=', zorv_tile('tiled', 7.0_real64, [0d0, 4d0, 0d0, 2d0], nx, ny, &
                                       2, 2, phi4(3:5, 3:3))
  print '(a,i0)', 'tile3_a=', zorv_tile('tiledcube', 8.0_real64, nx, ny, nz, 0, 0, 0, &
                                        v(:, :, 1:1))
  print '(a,i0)', 'tile3_b=', zorv_tile('tiledcube', 8.0_real64, nx, ny, nz, 0, 0, 1, &
                                        v(:, :, 2:nz))
  print '(a,i0)', 'tile3_32a=', zorv_tile('tiledcube32', 8.0_real64, nx, ny, nz, 0, 0, 0, &
                                          v4(:, :, 1:nz - 1))
  print '(a,i0)', 'tile3_32b=', zorv_tile('tiledcube32', 8.0_real64, nx, ny, nz, 0, 0, nz - 1, &
                                          v4(:, :, nz:nz))
  print '(a,i0)', 'tile_out=', zorv_tile('tiled', 9.0_real64, [0d0, 4d0, 0d0, 2d0], nx, ny, &
                                         3, 0, phi(3:5, :))
end program fortran_module
