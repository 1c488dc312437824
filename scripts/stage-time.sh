# velamor_timed NAME COMMAND...: runs the command and, when VELAMOR_STAGE_TIMES names a file,
# appends "NAME<tab>seconds<tab>exit status" to it (.ci/run prints the table at the end).
# Returns the command's status. Its locals have names that the command's own cannot shadow.
velamor_timed() {
  local _velamor_stage="$1" _velamor_start=$SECONDS _velamor_rc=0
  shift
  "$@" || _velamor_rc=$?
  if [ -n "${VELAMOR_STAGE_TIMES:-}" ]; then
    printf '%s\t%s\t%s\n' "$_velamor_stage" "$((SECONDS - _velamor_start))" "$_velamor_rc" \
      >>"$VELAMOR_STAGE_TIMES"
  fi
  return "$_velamor_rc"
}
