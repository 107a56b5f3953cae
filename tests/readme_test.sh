#!/usr/bin/env bash
# Runs the README's install and first steps as written: the fenced blocks that an HTML comment
# "<!-- readme-test: NAME -->" marks, line for line. The install block builds ferry and installs
# it; the receive block starts a server in ~/ferry-inbox and the send block sends to it from
# another directory; then the same with a code, the client's prompt answered on a terminal that
# script makes; then the first command, whose build the install block has done already, starts its
# server. Each time the files must arrive whole. The ctest command gives the test a network of its
# own (unshare -rn, loopback up), so port 27015 is free here.
#
# What stands in for a person's two machines, here and nowhere else:
#   - the other machine's address, 192.0.2.10 in the README, is 127.0.0.1;
#   - HOME is a scratch directory, so ~/ferry-inbox is one too;
#   - sudo runs its command as this test's user with DESTDIR set to a scratch root, and PATH finds
#     what was installed there first;
#   - cmake --build's -j takes FERRY_README_TEST_JOBS jobs (2 by default), for a shared machine;
#   - the source tree is a view of this one without its build directories.
set -euo pipefail
source_tree=$(cd "$(dirname "$0")/.." && pwd)
readme=$source_tree/README.md
jobs=${FERRY_README_TEST_JOBS:-2}
scratch=$(mktemp -d)
running=()

# The ids of the processes whose parent is $1.
children_of() {
  local stat line fields
  for stat in /proc/[0-9]*/stat; do
    { read -r line <"$stat"; } 2>/dev/null || continue
    read -r -a fields <<<"${line##*) }"
    if [ "${fields[1]}" = "$1" ]; then
      stat=${stat#/proc/}
      echo "${stat%/stat}"
    fi
  done
}

# Ends a process that this test started and every process under it, by their ids.
end_tree() {
  local pids=("$1") i=0 child
  while ((i < ${#pids[@]})); do
    for child in $(children_of "${pids[i]}"); do pids+=("$child"); done
    i=$((i + 1))
  done
  kill -TERM "${pids[@]}" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "${pids[@]}" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "${pids[@]}" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

cleanup() {
  local pid
  for pid in "${running[@]}"; do end_tree "$pid"; done
  rm -rf "$scratch"
}

# Ends the process $1 and takes it off the list of those still running.
stop() {
  local pid left=()
  end_tree "$1"
  for pid in "${running[@]}"; do
    if [ "$pid" != "$1" ]; then left+=("$pid"); fi
  done
  running=("${left[@]}")
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  local log
  for log in "$scratch"/*.log; do
    [ -s "$log" ] && { echo "--- ${log##*/}" >&2; cat "$log" >&2; }
  done
  exit 1
}

# The lines of the block that the marker NAME stands before, with this test's stand-ins.
block() {
  local lines
  lines=$(awk -v marker="<!-- readme-test: $1 -->" '
    $0 == marker { marked = 1; next }
    marked && !inside && /^```/ { inside = 1; next }
    marked && !inside { exit }
    inside && /^```/ { exit }
    inside { print }' "$readme")
  [ -n "$lines" ] || fail "the README has no block marked readme-test: $1"
  sed -e 's/192\.0\.2\.10/127.0.0.1/g' -e "s/ --build build -j / --build build -j $jobs /" <<<"$lines"
}

# Waits until the file $2 holds the text $3, while the process $1 runs.
await_text() {
  local deadline=$((SECONDS + $4))
  until grep -qF -- "$3" "$2" 2>/dev/null; do
    kill -0 "$1" 2>/dev/null || fail "the process ended before it wrote '$3' to ${2##*/}"
    ((SECONDS < deadline)) || fail "'$3' did not come to ${2##*/} within $4 s"
    sleep 0.1
  done
}

# Starts the block NAME in the directory DIR, in the background, as a server: its output in
# NAME.log and its errors in NAME.err.log, and its id in $server.
serve() {
  (cd "$2" && exec bash -e -c "$(block "$1")") >"$scratch/$1.log" 2>"$scratch/$1.err.log" &
  server=$!
  running+=("$server")
  await_text "$server" "$scratch/$1.log" "Server Started" "${3:-30}"
}

same_files() {
  cmp -s "$scratch/sender/$1" "$HOME/ferry-inbox/$1" || fail "$1 did not arrive as it was sent, $2"
}

# The source tree as a fresh clone has it: everything but the build directories.
mkdir "$scratch/source" "$scratch/home" "$scratch/root" "$scratch/sender" "$scratch/sender/photos"
for entry in "$source_tree"/* "$source_tree"/.[!.]*; do
  case ${entry##*/} in build* | .git) continue ;; esac
  ln -s "$entry" "$scratch/source/${entry##*/}"
done
export HOME=$scratch/home
export PATH=$scratch/root/usr/local/bin:$PATH
eval "sudo() { DESTDIR='$scratch/root' \"\$@\"; }"
export -f sudo

started=$SECONDS
(cd "$scratch/source" && bash -e -c "$(block install)") >"$scratch/install.log" 2>&1 ||
  fail "the install block failed"
echo "the install block built and installed ferry in $((SECONDS - started)) s"
for installed in bin/ferry share/man/man1/ferry.1.gz share/bash-completion/completions/ferry; do
  [ -e "$scratch/root/usr/local/$installed" ] || fail "the install block installed no $installed"
done
[ "$(command -v ferry)" = "$scratch/root/usr/local/bin/ferry" ] || fail "PATH finds another ferry"

# The files the README sends: a file and a folder.
head -c 300000 /dev/urandom >"$scratch/sender/report.pdf"
head -c 100000 /dev/urandom >"$scratch/sender/photos/a.jpg"

serve receive "$scratch/home"
(cd "$scratch/sender" && bash -e -c "$(block send)") >"$scratch/send.log" 2>&1 ||
  fail "the send block failed"
same_files report.pdf "without a code"
same_files photos/a.jpg "without a code"
stop "$server"

# With a code: the server shows it, and the client asks for it at the terminal; the client
# reads only what is typed after its prompt, as it empties the terminal's input first.
head -c 200000 /dev/urandom >"$scratch/sender/report.pdf"
serve receive-with-code "$scratch/home"
code=$(sed -n 's/^ferry: the secret code of this server is \([0-9A-Z-]*\).*/\1/p' \
  "$scratch/receive-with-code.err.log")
[ -n "$code" ] || fail "the server started with --secret showed no code"
block send-with-code >"$scratch/send-with-code.sh"
mkfifo "$scratch/typed"
(cd "$scratch/sender" && exec script -qec "bash -e $scratch/send-with-code.sh" /dev/null) \
  <"$scratch/typed" >"$scratch/send-with-code.log" 2>&1 &
client=$!
running+=("$client")
exec 3>"$scratch/typed"
await_text "$client" "$scratch/send-with-code.log" "Secret code:" 30
printf '%s\n' "$code" >&3
status=0
wait "$client" || status=$?
exec 3>&-
stop "$client"
((status == 0)) || fail "the send block with a code exited $status"
same_files report.pdf "with a code"
stop "$server"

# The first command: the install block's build is its own, so it only configures, finds the
# program built and starts the server.
started=$SECONDS
serve first-command "$scratch/source" 300
echo "the first command started its server in $((SECONDS - started)) s"
head -c 100000 /dev/urandom >"$scratch/sender/photos/b.jpg"
(cd "$scratch/sender" && bash -e -c "$(block send)") >"$scratch/send-again.log" 2>&1 ||
  fail "the send block failed toward the first command's server"
same_files photos/b.jpg "to the first command's server"
stop "$server"
echo "the README's install and first steps work as written"
