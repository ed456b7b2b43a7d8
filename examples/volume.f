C     A pulsing blob in a 16 x 16 x 16 volume, sent the way legacy Fortran
C     code calls the library: an implicit interface, every argument by
C     reference (the reference binding zorv_ser3d_), a NUL-terminated name.
C
C       DAXOHOST=127.0.0.1 DAXOPORT=7653 ./volume_f [frames]
      PROGRAM VOLUME
      INTEGER NX, NY, NZ
      PARAMETER (NX = 16, NY = 16, NZ = 16)
      DOUBLE PRECISION V(NX*NY*NZ), T, X, Y, Z, R
      INTEGER I, J, K, F, FRAMES, IERR, NFAIL
      INTEGER ZORV_SER3D
      CHARACTER*16 ARG
      EXTERNAL ZORV_SER3D

      FRAMES = 40
      IF (COMMAND_ARGUMENT_COUNT() .GE. 1) THEN
        CALL GET_COMMAND_ARGUMENT(1, ARG)
        READ (ARG, *) FRAMES
      END IF
      NFAIL = 0
      DO 40 F = 0, FRAMES - 1
        T = 0.1D0 * F
        R = 0.3D0 + 0.15D0 * SIN(T)
C       x slowest, z fastest: element (I-1)*NY*NZ + (J-1)*NZ + K.
        DO 30 I = 1, NX
          DO 20 J = 1, NY
            DO 10 K = 1, NZ
              X = (I - 1) / DBLE(NX - 1) - 0.5D0
              Y = (J - 1) / DBLE(NY - 1) - 0.5D0
              Z = (K - 1) / DBLE(NZ - 1) - 0.5D0
              V((I-1)*NY*NZ + (J-1)*NZ + K) =
     &          EXP(-(X*X + Y*Y + Z*Z) / (R*R))
   10       CONTINUE
   20     CONTINUE
   30   CONTINUE
        IERR = ZORV_SER3D('blob'//CHAR(0), T, NX, NY, NZ, V)
        IF (IERR .NE. 0) NFAIL = NFAIL + 1
   40 CONTINUE
      PRINT '(A,I0,A,I0,A)', 'volume_f: sent ', FRAMES,
     &  ' frames (', NFAIL, ' failed)'
      IF (NFAIL .NE. 0) STOP 1
      END
