# velamor_timed NAME COMMAND...: runs the command and, when VELAMOR_STAGE_TIMES names a file,
# appends "NAME<tab>seconds<tab>exit status" to it (.ci/run prints the table at the end).
# Returns the command's status.
velamor_timed() {
  local name="$1" start=$SECONDS rc=0
  shift
  "$@" || rc=$?
  if [ -n "${VELAMOR_STAGE_TIMES:-}" ]; then
    printf '%s\t%s\t%s\n' "$name" "$((SECONDS - start))" "$rc" >>"$VELAMOR_STAGE_TIMES"
  fi
  return "$rc"
}
