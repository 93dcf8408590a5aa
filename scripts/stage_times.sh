# Sourced by the build and test scripts to time their stages. After sourcing, each call of
# stage_elapsed sets STAGE_TEXT to "N s (CPU M s)": the wall time and the CPU time of this
# shell and the children it has waited for since the last call (or since sourcing).
# The `times` builtin must run in this shell (a subshell would count from zero), so its
# output goes through a file held open on descriptor 8.
stage_cpu_file=$(mktemp)
exec 8<>"$stage_cpu_file"
rm -f "$stage_cpu_file"
stage_cpu_seconds() {
  times >/dev/fd/8
  STAGE_CPU=$(tr -s ' ' '\n' </dev/fd/8 | awk -F'[ms]' 'NF { t += $1 * 60 + $2 } END { printf "%d", t }')
}
stage_cpu_seconds
stage_start=$SECONDS stage_cpu=$STAGE_CPU
stage_elapsed() {
  stage_cpu_seconds
  STAGE_TEXT="$((SECONDS - stage_start)) s (CPU $((STAGE_CPU - stage_cpu)) s)"
  stage_start=$SECONDS stage_cpu=$STAGE_CPU
}
