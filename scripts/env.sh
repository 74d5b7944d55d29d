# Environment for running pqmc and its tests under Open MPI on small machines (sourced).
export OPENBLAS_NUM_THREADS=${OPENBLAS_NUM_THREADS:-1}
if [ "$(id -u)" -eq 0 ]; then
  # Open MPI refuses to start as root unless told otherwise (containers, CI machines).
  export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
fi
