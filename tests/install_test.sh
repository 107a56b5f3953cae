#!/usr/bin/env bash
# Runs the README's lines that build and install ferry on a machine, "Quick start on two machines",
# into a scratch build and prefix: the install finds everything it installs, and what it installed
# runs and has its manual. Only the build's parallelism is bounded, for a shared machine.
set -euo pipefail
source_tree=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

readme_lines=$(sed -n '/^Build and install ferry on both machines/,/^```$/p' "$source_tree/README.md" |
  grep '^cmake ' | sed 's/ *#.*$//')
if [ "$(printf '%s\n' "$readme_lines" | wc -l)" -ne 2 ]; then
  echo "the README's quick start no longer has its two cmake lines: $readme_lines" >&2
  exit 1
fi
commands=$(printf '%s\n' "$readme_lines" | sed \
  -e 's| -B build | -B "$scratch/build" |' \
  -e 's|--build build |--build "$scratch/build" |' \
  -e 's|--install build |--install "$scratch/build" |' \
  -e 's|--prefix /usr/local$|--prefix "$scratch/prefix"|' \
  -e 's| -j | -j "${FERRY_INSTALL_TEST_JOBS:-4}" |')
if printf '%s\n' "$commands" | grep -Eq '(^| )build( |$)|/usr/local'; then
  echo "the README's quick start names places this test does not know: $commands" >&2
  exit 1
fi
cd "$source_tree"
eval "$commands" > "$scratch/log" 2>&1 || { cat "$scratch/log" >&2; exit 1; }

test -x "$scratch/prefix/bin/ferry"
test -f "$scratch/prefix/share/man/man1/ferry.1.gz"
"$scratch/prefix/bin/ferry" --version | grep -q '^ferry '
echo "the README's install lines work"
