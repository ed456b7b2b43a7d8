! A Fortran program that sends the box-form curve "ab" and asks the queue
! how it went, the way legacy code calls external routines: zorv_flush
! with a double, zorv_stats with four 64-bit integers, all by reference.
program queue_fortran
  integer zorv_bbser, zorv_flush, zorv_stats
  external zorv_bbser, zorv_flush, zorv_stats
  double precision t, bb(2), v(2), wait
  integer n, ierr, iflush, istats
  integer(8) queued, sent, dropped, failed

  t = 1.5d0
  bb(1) = 0.0d0
  bb(2) = 2.0d0
  v(1) = 0.25d0
  v(2) = -1.0d0
  n = 2
  wait = 10.0d0
  ierr = zorv_bbser('ab'//char(0), t, bb, n, v)
  iflush = zorv_flush(wait)
  istats = zorv_stats(queued, sent, dropped, failed)
  print '(a,i0,a,i0,a,i0,a,i0,a,i0,a,i0,a,i0)', 'send=', ierr, ' flush=', iflush, &
    ' stats=', istats, ' queued=', queued, ' sent=', sent, ' dropped=', dropped, ' failed=', failed
end program queue_fortran
