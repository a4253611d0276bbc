#!/bin/sh
# Every command, operation and option that the programs' --help lists appears
# in the man page and in the bash completion; both programs' --help exit 0.
# usage: help_matches_docs.sh QUILLOT MANPAGE COMPLETION ACTIVITY_SIM
set -u
quillot=$1 manpage=$2 completion=$3 sim=$4
status=0
# The man page as text: \- is a dash, font escapes go.
man_text=$(sed 's/\\-/-/g; s/\\f[BIRP]//g' "$manpage")

check() {
  if ! printf '%s\n' "$man_text" | grep -qw -- "$1"; then
    echo "the man page lacks $1 (listed by $2)"
    status=1
  fi
  if ! grep -qw -- "$1" "$completion"; then
    echo "the completion lacks $1 (listed by $2)"
    status=1
  fi
}

failed() {
  echo "$1 --help exits with a failure"
  status=1
}

main_help=$("$quillot" --help) || failed quillot
for cmd in $(printf '%s\n' "$main_help" | sed -n 's/^  \([a-z][a-z]*\) .*/\1/p'); do
  check "$cmd" "quillot --help"
done
for sub in "" run history; do
  # shellcheck disable=SC2086 # an empty $sub is no argument
  text=$("$quillot" $sub --help) || failed "quillot $sub"
  for opt in $(printf '%s\n' "$text" | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
    check "$opt" "quillot $sub --help"
  done
done
run_help=$("$quillot" run --help) || failed "quillot run"
for op in $(printf '%s\n' "$run_help" | sed -n 's/^OP: //p' | tr -d ','); do
  check "$op" "quillot run --help"
done
printf '%s\n' "$run_help" | grep -q -- '|stored' && check stored "quillot run --help"

sim_help=$("$sim" --help) || failed activity-sim
printf '%s\n' "$sim_help" | grep -q '^usage: activity-sim' ||
  { echo "activity-sim --help prints no usage"; status=1; }
exit "$status"
