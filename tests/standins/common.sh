# Shared by the stand-ins for the macOS tools. Sourced, not run.
# shellcheck shell=bash
#
# STANDIN_ROOT is the root of the pretend machine: tools that act on absolute system paths
# ("/Applications", "/Volumes", "-target /") act below it instead. Their state lives in
# $STANDIN_ROOT/.standin:
#   calls.log     one line per call: the tool's name and its arguments, separated by spaces
#   fail-NAME     when present, the call NAME fails (NAME is the tool, or tool-subcommand);
#                 the file's content, if any, is written to standard error
#   fail-NAME.times  when present beside fail-NAME, holds how many more calls fail; each
#                 failed call counts it down, and at 0 the calls succeed again
set -u
: "${STANDIN_ROOT:?STANDIN_ROOT must name the sandbox root}"
STANDIN_STATE="$STANDIN_ROOT/.standin"
mkdir -p "$STANDIN_STATE"

standin_log() {
  printf '%s\n' "$*" >>"$STANDIN_STATE/calls.log"
}

# standin_fail NAME: exits with status 1 (after printing the marker's text) when NAME is
# marked to fail.
standin_fail() {
  local marker="$STANDIN_STATE/fail-$1"
  [ -e "$marker" ] || return 0
  if [ -e "$marker.times" ]; then
    local left
    left=$(cat "$marker.times")
    [ "$left" -gt 0 ] || return 0
    printf '%d\n' $((left - 1)) >"$marker.times"
  fi
  cat "$marker" >&2
  exit 1
}
