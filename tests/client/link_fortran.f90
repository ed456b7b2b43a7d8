! A Fortran program that calls the library the way legacy code does: no
! interface, an integer function declared by name only, every argument by
! reference (gfortran calls zorv_bbser_, the reference binding), and a name
! ended by a NUL.
program link_fortran
  integer zorv_bbser
  external zorv_bbser
  double precision t, bb(2), v(2)
  integer n, ierr

  t = 1.5d0
  bb(1) = 0.0d0
  bb(2) = 2.0d0
  v(1) = 0.25d0
  v(2) = -1.0d0
  n = 2
  ierr = zorv_bbser('ab'//char(0), t, bb, n, v)
  print '(a,i0)', 'zorv_bbser=', ierr
end program link_fortran
