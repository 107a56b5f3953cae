#!/usr/bin/env bash
# The manual: groff renders it without a warning, also as the plain ASCII text in CRLF lines that
# the Windows zip carries; it and the README name every option that ferry --help lists, and the
# manual's EXIT STATUS has every status that --help counts.
#
#   tests/manual_test.sh FERRY
set -euo pipefail
ferry=$1
source_tree=$(cd "$(dirname "$0")/.." && pwd)
manual=$source_tree/ferry.1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if ! command -v groff >/dev/null; then
  if [ -n "${CI:-}" ]; then fail "groff not found; CI needs it (Debian: groff-base)"; fi
  echo "SKIPPED: groff not found (Debian: groff-base): the manual is not checked"
  exit 77
fi

warnings=$(groff -man -Tutf8 -ww -z "$manual" 2>&1)
[ -z "$warnings" ] || fail "groff warns of the manual: $warnings"
cmake -DGROFF="$(command -v groff)" -DMANUAL="$manual" -DTEXT="$scratch/ferry.txt" \
  -P "$source_tree/cmake/manual-text.cmake" || fail "the manual does not render as text"
text=$scratch/ferry.txt
grep -q $'^EXIT STATUS\r$' "$text" || fail "the text has no EXIT STATUS heading in a CRLF line"
if grep -qv $'\r$' "$text"; then fail "the text has lines that do not end in CR LF"; fi
if LC_ALL=C grep -n $'[^\t\r -~]' "$text" | head -n 3 >"$scratch/bytes" && [ -s "$scratch/bytes" ]; then
  fail "the text holds bytes that are not plain ASCII: $(cat "$scratch/bytes")"
fi

# Each long option of --help, and its short form, as the manual's text and the README write them.
options=$("$ferry" --help | sed -n 's/^ \{2,\}\(-[a-zA-Z], \)\{0,1\}\(--[a-z-]*\).*/\1\2/p' | tr -d ',')
[ "$(wc -l <<<"$options")" -ge 20 ] || fail "ferry --help lists too few options: $options"
readme=$source_tree/README.md
for option in $options; do
  grep -Fq -- "$option" <(tr -d '\r' <"$text") || fail "the manual does not name $option"
  grep -Fq -- "\`$option" "$readme" || fail "the README does not name $option"
done

# The statuses --help counts, each an entry of the manual's EXIT STATUS.
statuses=$("$ferry" --help | sed -n '/^Exit status:/,$p' | grep -o '[0-9] [a-z]' | cut -c1)
[ "$(wc -l <<<"$statuses")" -ge 7 ] || fail "ferry --help counts too few exit statuses: $statuses"
exit_section=$(tr -d '\r' <"$text" | sed -n '/^EXIT STATUS$/,/^[A-Z]/p')
for status in $statuses; do
  grep -Eq "^ +$status +[A-Z]" <<<"$exit_section" || fail "the manual's EXIT STATUS lacks $status"
done
echo "the manual renders cleanly, as ASCII text too, and names every option and exit status"
