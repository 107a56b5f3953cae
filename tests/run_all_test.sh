#!/usr/bin/env bash
# tests/run-all's suites, without running them: the closing line summed over several ctest runs
# (a failure, skips with their reasons), and a tree configured as the README's first command leaves
# it, where a suite finds no test and fails, until run-all's own configure turns the tests on.
set -euo pipefail
source_tree=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# shellcheck source=tests/support/suites.sh
. "$source_tree/tests/support/suites.sh"
suites_source=$source_tree
suites_results=$scratch/results

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Two small suites that ctest runs as it runs ferry's: GoogleTest's way of skipping, a skip by exit
# status, a failure, and names that need escaping in XML.
project=$scratch/project
mkdir -p "$project"
cat >"$project/skip-like-gtest" <<'EOF'
#!/bin/sh
echo "tests/server_test.cpp:488: Skipped"
echo "Windows has no umask & no <modes>"
echo
echo "[  SKIPPED ] Umask.Kept (0 ms)"
EOF
chmod +x "$project/skip-like-gtest"
cat >"$project/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(fixture NONE)
enable_testing()
if(FIXTURE_SUITE STREQUAL "first")
  add_test(NAME Passes.One COMMAND true)
  add_test(NAME "Passes.<Two>" COMMAND true)
  add_test(NAME Fails.Once COMMAND false)
  add_test(NAME Umask.Kept COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/skip-like-gtest)
  set_tests_properties(Umask.Kept PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
else()
  add_test(NAME Passes.Three COMMAND true)
  add_test(NAME Lintian.Missing COMMAND sh -c "echo 'lintian not found'; exit 77")
  set_tests_properties(Lintian.Missing PROPERTIES SKIP_RETURN_CODE 77)
endif()
EOF
for suite in first second; do
  cmake -S "$project" -B "$scratch/$suite" -DFIXTURE_SUITE=$suite >/dev/null
done

suites_begin
suites_run "first suite" "$scratch/first" >/dev/null 2>&1 && fail "a failing suite passed"
suites_run "second suite" "$scratch/second" >/dev/null 2>&1
suites_skip "the Windows tests" "wine not found" 2>/dev/null
status=0
summary=$(suites_tally 2>&1) || status=$?
((status != 0)) || fail "a failure summed up as success: $summary"
expected="FAILED: first suite: Fails.Once
SKIPPED: first suite: Umask.Kept: Windows has no umask & no <modes>
SKIPPED: second suite: Lintian.Missing: lintian not found
SKIPPED: the Windows tests: wine not found
3 passed, 1 failed, 3 skipped"
[ "$summary" = "$expected" ] || fail "the summary reads
$summary
instead of
$expected"

# Nothing failed and nothing skipped: success, and the closing line names neither.
suites_begin
suites_run "first suite" "$scratch/first" -R Passes >/dev/null 2>&1
suites_run "second suite" "$scratch/second" -R Passes >/dev/null 2>&1
summary=$(suites_tally 2>&1) || fail "all passing summed up as a failure: $summary"
[ "$summary" = "3 passed, 0 failed" ] || fail "the summary of passes reads: $summary"

# A suite whose directory does not exist leaves no results: a failure, whatever else passed.
suites_begin
suites_run "second suite" "$scratch/second" -R Passes >/dev/null 2>&1
suites_run "missing suite" "$scratch/nowhere" >/dev/null 2>&1 && fail "ctest found a missing tree"
summary=$(suites_tally 2>&1) && fail "a suite with no results passed: $summary"
[[ $summary == *"missing suite: ctest left no results"* ]] || fail "no reason: $summary"

# The README's first command configures build/ so; only the configure step matters here.
readme_build=$scratch/build
cmake -S "$source_tree" -B "$readme_build" -DFERRY_BUILD_TESTS=OFF >/dev/null
suites_begin
suites_run "the g++ suite" "$readme_build" >/dev/null 2>&1 && fail "ctest passed with no tests"
summary=$(suites_tally 2>&1) && fail "a suite with no tests passed: $summary"
[[ $summary == *"the g++ suite: no test was found"* ]] || fail "no reason: $summary"
[ "$(tail -n 1 <<<"$summary")" = "0 passed, 0 failed" ] || fail "the closing line: $summary"

# run-all's configure turns the tests on in that same tree, whatever its cache held.
suites_configure "$readme_build" >/dev/null
grep -qx 'FERRY_BUILD_TESTS:BOOL=ON' "$readme_build/CMakeCache.txt" ||
  fail "the tests are still off after run-all's configure"
grep -q 'subdirs("tests")' "$readme_build/CTestTestfile.cmake" || fail "no tests directory"

# The rows kept to Linux: exactly the listed behaviour tests are left out of a run, however their
# names go on, and a listed name that is no behaviour test fails.
rows=$scratch/rows
mkdir -p "$rows"
cat >"$rows/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(rows NONE)
enable_testing()
foreach(name "Rows/Relayed.Stores/Cut_ServerInRelayNetwork  # GetParam() = Cut_ServerInRelayNetwork"
    "Rows/Relayed.Stores/Cut_ClientInRelayNetwork  # GetParam() = Cut_ClientInRelayNetwork"
    "Rows/Relayed.Stores/Cut_ServerInRelayNetworkTwice" "Plain.Test")
  add_test(NAME "${name}" COMMAND true)
  set_tests_properties("${name}" PROPERTIES LABELS behaviour)
endforeach()
add_test(NAME Unit.Test COMMAND true)
EOF
cmake -S "$rows" -B "$scratch/rows-build" >/dev/null
printf '%s\n' "# a comment" "Rows/Relayed.Stores/Cut_ServerInRelayNetwork  # the Linux end alone" \
  "" "Plain.Test" >"$rows/list"
pattern=$(suites_linux_only_rows "$rows/list" "$scratch/rows-build") || fail "no pattern: $pattern"
left=$(ctest --test-dir "$scratch/rows-build" -N -L behaviour -E "$pattern" |
  sed -n 's/^ *Test *#[0-9]*: //p')
expected="Rows/Relayed.Stores/Cut_ClientInRelayNetwork  # GetParam() = Cut_ClientInRelayNetwork
Rows/Relayed.Stores/Cut_ServerInRelayNetworkTwice"
[ "$left" = "$expected" ] || fail "the rows left to run are
$left
instead of
$expected"
echo "Unit.Test" >>"$rows/list"
suites_linux_only_rows "$rows/list" "$scratch/rows-build" >/dev/null 2>&1 &&
  fail "a name that is no behaviour test was taken"
: >"$rows/list"
pattern=$(suites_linux_only_rows "$rows/list" "$scratch/rows-build")
[ "$(ctest --test-dir "$scratch/rows-build" -N -L behaviour -E "$pattern" | tail -n 1)" = \
  "Total Tests: 4" ] || fail "an empty list left out a test"
echo "run-all's suites: closing line, skips, empty suites and rows kept to Linux as expected"
