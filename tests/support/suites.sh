# shellcheck shell=bash disable=SC2154
# The suites of tests/run-all: each configured with its tests on whatever its build directory held
# before, each ctest run kept as JUnit, and one closing line summed over them all. Sourced; the
# caller sets suites_results to a directory of its own, and suites_source to the source tree
# (hence SC2154 above).

# Starts a run: no result of an earlier one may count.
suites_begin() {
  rm -rf "$suites_results"
  mkdir -p "$suites_results"
  : >"$suites_results/runs"
  : >"$suites_results/skipped-steps"
}

# Configures DIR from the source tree with the tests on and required, so that a tree configured
# without them (the README's first command does that to build/) cannot make a suite empty.
suites_configure() {
  local dir=$1
  shift
  cmake -S "$suites_source" -B "$dir" -DFERRY_BUILD_TESTS=ON -DFERRY_REQUIRE_TESTS=ON "$@"
}

# Runs ctest on DIR as the suite NAME; more ctest arguments may follow. Fails when a test fails or
# no test is found, and keeps what ran for suites_tally.
suites_run() {
  local name=$1 dir=$2
  shift 2
  echo "$name" >>"$suites_results/runs"
  ctest --test-dir "$dir" --no-tests=error --output-junit "$suites_results/$name.xml" "$@"
}

# A part of the run left out, with the reason; it counts as a skip in the closing line.
suites_skip() {
  echo "$1: $2" >>"$suites_results/skipped-steps"
  echo "SKIPPED: $1: $2" >&2
}

# The tests of one JUnit file, a line each: "pass NAME", "fail NAME" or "skip NAME<TAB>REASON".
# A skip's reason is the message that GoogleTest printed under "Skipped", else the last line
# the test printed, else ctest's own.
suites_cases() {
  awk '
    function unescape(s) {
      gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
      gsub(/&apos;/, "\047", s); gsub(/&amp;/, "\\&", s)
      return s
    }
    function attribute(line, key,    start, rest) {
      start = index(line, " " key "=\"")
      if (start == 0) return ""
      rest = substr(line, start + length(key) + 3)
      return unescape(substr(rest, 1, index(rest, "\"") - 1))
    }
    function finish() {
      if (name == "") return
      if (status == "run") print "pass " name
      else if (status == "notrun" || status == "disabled") {
        reason = gtest != "" ? gtest : (last != "" ? last : message)
        print "skip " name "\t" reason
      } else print "fail " name
      name = ""
    }
    /<testcase / {
      finish()
      name = attribute($0, "name"); status = attribute($0, "status")
      gtest = ""; last = ""; message = ""; afterSkipped = 0
      next
    }
    name == "" { next }
    /^[ \t]*<skipped / { message = attribute($0, "message"); next }
    /^[ \t]*<failure / { next }
    /<\/testcase>/ { finish(); next }
    {
      line = $0
      sub(/^[ \t]*<system-out>/, "", line)
      sub(/<\/system-out>.*/, "", line)
      line = unescape(line)
      if (afterSkipped && gtest == "" && line != "") gtest = line
      if (line ~ /: Skipped$/) afterSkipped = 1
      if (line != "" && line !~ /^\[/) last = line
    }
    END { finish() }
  ' "$1"
}

# Prints each failure and skip, then one line "N passed, N failed" (", N skipped" when any were).
# Fails when a test failed, or a suite ran no test or left no results.
suites_tally() {
  local passed=0 failed=0 skipped=0 broken=0 name kind rest
  while read -r name; do
    if [ ! -s "$suites_results/$name.xml" ]; then
      echo "run-all: $name: ctest left no results" >&2
      broken=1
      continue
    fi
    local ran=0
    while IFS=' ' read -r kind rest; do
      ran=$((ran + 1))
      case $kind in
      pass) passed=$((passed + 1)) ;;
      fail)
        failed=$((failed + 1))
        echo "FAILED: $name: $rest"
        ;;
      skip)
        skipped=$((skipped + 1))
        echo "SKIPPED: $name: ${rest%%$'\t'*}: ${rest#*$'\t'}"
        ;;
      esac
    done < <(suites_cases "$suites_results/$name.xml")
    if ((ran == 0)); then
      echo "run-all: $name: no test was found" >&2
      broken=1
    fi
  done <"$suites_results/runs"
  while read -r rest; do
    skipped=$((skipped + 1))
    echo "SKIPPED: $rest"
  done <"$suites_results/skipped-steps"
  local line="$passed passed, $failed failed"
  if ((skipped > 0)); then line+=", $skipped skipped"; fi
  echo "$line"
  ((failed == 0 && broken == 0))
}

# The ctest pattern (for -E) of the behaviour tests that FILE keeps to Linux: a test's name a line,
# as ctest lists it up to any "  # GetParam()", with comments after '#'. Fails when a name is no
# behaviour test of DIR, so that a renamed test is not kept from Wine by a stale line.
suites_linux_only_rows() {
  local file=$1 dir=$2 listed names=() name alternatives=""
  listed=$(ctest --test-dir "$dir" -N -L behaviour | sed -n 's/^ *Test *#[0-9]*: \([^ ]*\).*/\1/p')
  mapfile -t names < <(sed -e 's/#.*//' -e 's/[[:space:]]*$//' -e '/^$/d' "$file")
  for name in "${names[@]}"; do
    if ! grep -qxF -- "$name" <<<"$listed"; then
      echo "run-all: $file names $name, which is no behaviour test" >&2
      return 1
    fi
    # shellcheck disable=SC2001,SC2016
    alternatives+="${alternatives:+|}$(sed 's/[][\.*^$()+?{}|]/\\&/g' <<<"$name")"
  done
  # No test has an empty name: with no rows listed, the pattern leaves none out.
  if [ -z "$alternatives" ]; then echo '^$'; else echo "^($alternatives)( |\$)"; fi
}
