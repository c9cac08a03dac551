# Phase timings for the long check scripts (sourced): phase_start_clock at
# the first phase, phase_done NAME at the end of each, and phase_report with
# the line that ends the run to print the total and every phase's seconds.

phase_start_clock() {
  started=$SECONDS
  phase_start=$SECONDS
  timings=()
}

phase_done() {
  timings+=("$(printf '%-34s %4ds' "$1" $((SECONDS - phase_start)))")
  phase_start=$SECONDS
}

# phase_report PREFIX: "== PREFIX: all checks passed in Ns", then the phases.
phase_report() {
  echo "== $1: all checks passed in $((SECONDS - started))s"
  printf '  %s\n' "${timings[@]}"
}
