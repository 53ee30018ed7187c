#!/bin/sh
# The transcript of `make demo` can be pasted: runs examples/demo.sh over the
# build, then each command line that it shows once more, from another folder,
# with the PATH that the transcript says, and expects the exit status that
# the transcript shows for it.
#
# Usage: demo_paste_test.sh SOURCE_DIR BUILD_DIR

set -u
source_dir=$1
build=$2
fail() {
  echo "FAILED: $*"
  exit 1
}

transcript=$(sh "$source_dir/examples/demo.sh" "$build" 2>&1) || {
  printf '%s\n' "$transcript"
  fail "the demo failed"
}
export_line=$(printf '%s\n' "$transcript" | grep -m 1 '^\$ export PATH=')
[ -n "$export_line" ] || fail "the transcript does not say how to put tbhost on the PATH"

work=$(mktemp -d) || fail "no temporary folder"
trap 'rm -rf "$work"' EXIT
cd "$work" || fail "cannot enter $work"
# Only what the transcript says: tbhost is found through the PATH it gives.
PATH=/usr/bin:/bin
eval "${export_line#\$ }"

pasted=0
command_line=""
# Each command line, then the status it ended with.
printf '%s\n' "$transcript" | {
  while IFS= read -r line; do
    case $line in
      '$ export PATH='*) ;;
      '$ '*) command_line=${line#\$ } ;;
      '(exit status '*')')
        [ -n "$command_line" ] || fail "a status without a command line: $line"
        expected=${line#(exit status }
        expected=${expected%)}
        sh -c "$command_line" > "$work/output" 2>&1
        status=$?
        if [ "$status" -ne "$expected" ]; then
          cat "$work/output"
          fail "pasted in $work, \"$command_line\" ended with $status; the transcript says $expected"
        fi
        pasted=$((pasted + 1))
        command_line=""
        ;;
    esac
  done
  [ "$pasted" -gt 0 ] || fail "the transcript shows no command line"
  echo "each of the $pasted command lines of the transcript ran as shown from $work"
}
