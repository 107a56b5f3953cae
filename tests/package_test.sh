#!/usr/bin/env bash
# Installs ferry into scratch roots, with cmake --install and from its Debian package, and shows that
# what was installed runs: a real transfer between two installed copies, a manual man renders and
# the bash completion where bash-completion looks for it.
# The service unit passes systemd-analyze verify and its exposure is "OK" or better; lintian finds
# no error and no warning in the package. Without lintian or systemd-analyze those checks are
# skipped, except in CI.
set -euo pipefail
build=$1
source_tree=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

need() {
  if command -v "$1" >/dev/null; then return 0; fi
  if [ -n "${CI:-}" ]; then echo "$1 not found; CI needs it (Debian: $2)" >&2; exit 1; fi
  echo "SKIPPED: $1 not found (Debian: $2): $3" >&2
  return 1
}

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
test -x "$scratch/prefix/bin/ferry"
test -f "$scratch/prefix/share/man/man1/ferry.1.gz"
test -f "$scratch/prefix/share/doc/ferry/copyright"
cmp "$source_tree/packaging/ferry.bash-completion" \
  "$scratch/prefix/share/bash-completion/completions/ferry"
unit=$scratch/prefix/lib/systemd/system/ferry.service
grep -Fqx "ExecStart=$scratch/prefix/bin/ferry --verbose --directory=\${STATE_DIRECTORY}" "$unit"

(cd "$build" && cpack -G DEB -B "$scratch/package" >/dev/null)
dpkg-deb -x "$scratch"/package/ferry_*.deb "$scratch/root"
ferry=$scratch/root/usr/bin/ferry
manual=$scratch/root/usr/share/man/man1/ferry.1.gz
test -x "$ferry"
cmp "$source_tree/packaging/ferry.bash-completion" "$scratch/root/usr/share/bash-completion/completions/ferry"
# The package grants the licence of LICENSE, in Debian's format: the same terms, line for line.
copyright=$scratch/root/usr/share/doc/ferry/copyright
grep -qx "Copyright: $(sed -n 's/^Copyright (c) //p' "$source_tree/LICENSE")" "$copyright"
if ! diff <(sed '1,/^License: Expat$/d; s/^ //; s/^\.$//' "$copyright") \
  <(sed '1,/^Copyright (c) /d' "$source_tree/LICENSE" | sed '/./,$!d') >&2; then
  echo "the package's copyright file does not carry LICENSE's terms" >&2
  exit 1
fi
# The package's unit is the installed one with the package's prefix.
cmp <(sed "s|$scratch/prefix/|/usr/|" "$unit") "$scratch/root/usr/lib/systemd/system/ferry.service"

if need systemd-analyze systemd "the service unit is not checked"; then
  # verify checks the installed program's path and the manual that Documentation= names; it
  # exits 0 after warnings such as an unknown key, so anything it says is a failure.
  verified=0
  said=$(MANPATH=$scratch/prefix/share/man systemd-analyze verify "$unit" 2>&1) || verified=$?
  if [ -n "$said" ] || [ "$verified" -ne 0 ]; then
    echo "systemd-analyze verify: $said" >&2
    exit 1
  fi
  # An exposure of 4.9 or less is "OK"; the figure goes into docs/guide.md.
  systemd-analyze security --offline=true --threshold=49 --no-pager \
    "$scratch/root/usr/lib/systemd/system/ferry.service" | tail -n 1
fi
if need lintian lintian "the package is not checked"; then
  if ! findings=$(lintian --fail-on error,warning "$scratch"/package/ferry_*.deb 2>&1); then
    echo "lintian finds errors or warnings in the package: $findings" >&2
    exit 1
  fi
  echo "lintian: no error, no warning"
fi

warnings=$(MANWIDTH=80 man --warnings -l "$manual" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then echo "the manual renders with warnings: $warnings" >&2; exit 1; fi

status=0
"$ferry" 127.0.0.1 2>/dev/null || status=$?
test "$status" -eq 2

# The test runs in a network of its own (see the ctest command), so port 27015 is free here.
mkdir "$scratch/in" "$scratch/out"
head -c 100000 /dev/urandom > "$scratch/out/sample.bin"
(cd "$scratch/in" && exec "$ferry" > "$scratch/server.log") &
server=$!
for _ in $(seq 100); do grep -q "Server Started" "$scratch/server.log" && break; sleep 0.05; done
(cd "$scratch/out" && "$ferry" 127.0.0.1 sample.bin >/dev/null)
cmp "$scratch/out/sample.bin" "$scratch/in/sample.bin"
echo "installed ferry runs"
