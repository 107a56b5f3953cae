#!/usr/bin/env bash
# The bash completion of packaging/ferry.bash-completion, sourced in a bare bash: the options are
# those that ferry --help lists, an option's value is what it takes (a directory for -d, nothing for
# --into), the first operand is a host and the rest files and folders. Run once with plain compgen
# and once over bash-completion's helpers when they are installed (Debian: bash-completion).
#
#   tests/completion_test.sh FERRY
set -euo pipefail
ferry=$1
source_tree=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The options as --help lists them: "--name=" for one that takes a value.
help_options=$("$ferry" --help | sed -n 's/^ \{2,\}\(-[a-zA-Z], \)\{0,1\}\(--[a-z-]*=\{0,1\}\).*/\1\2/p' |
  tr -d ',' | tr ' ' '\n' | sort)
if [ "$(wc -l <<<"$help_options")" -lt 20 ]; then
  echo "ferry --help lists too few options to compare with: $help_options" >&2
  exit 1
fi

mkdir -p "$scratch/work/docs" "$scratch/work/drafts" "$scratch/home"
touch "$scratch/work/data.bin" "$scratch/work/draft.txt" "$scratch/work/-notes.txt"
echo "192.0.2.10 receiver.example.org" >"$scratch/hosts"

# Each case: the words of the command line as bash splits them (it splits "--into=x" at the "="),
# the last one the word completed, then "->" and the replies, sorted; "~" in the replies asks only
# that the one reply after it be among them.
cases=$(
  cat <<'EOF'
ferry --di                            -> --directory=
ferry --d                             -> --directory= --dry-run
ferry -                               -> HELP
ferry --directory = d                 -> docs drafts
ferry --directory =                   -> docs drafts
ferry --directory d                   -> docs drafts
ferry -d d                            -> docs drafts
ferry --secret-file = dr              -> draft.txt drafts
ferry --into = s                      ->
ferry --into sub 192.0.2.10 d         -> data.bin docs draft.txt drafts
ferry 192.0.2.10 d                    -> data.bin docs draft.txt drafts
ferry -p 5000 -v 192.0.2.10 dr        -> draft.txt drafts
ferry --name = x.bin 192.0.2.10 da    -> data.bin
ferry rec                             -> ~ receiver.example.org
ferry -n --json rec                   -> ~ receiver.example.org
ferry 192.0.2.10 data.bin --j         -> --json
ferry 192.0.2.10 -- -                 -> -notes.txt
EOF
)

# Runs every case in a bash of its own, with bash-completion's helpers first when $1 names them.
run_cases() {
  local helpers=$1 failed=0 line words expected got
  while IFS= read -r line; do
    words=${line%%->*}
    expected=$(xargs -n 1 <<<"${line#*->}" | sort | xargs)
    if [[ ${line#*->} == *"~ "* ]]; then expected="~ $(xargs <<<"${line#*~}")"; fi
    if [ "$expected" = HELP ]; then expected=$(xargs <<<"$help_options"); fi
    # shellcheck disable=SC2016,SC2086  # the script is for the inner bash; $words are words
    got=$(cd "$scratch/work" && HOME=$scratch/home HOSTFILE=$scratch/hosts \
      bash --norc --noprofile -c '
        if [ -n "$1" ]; then . "$1"; fi
        . "$2"
        shift 2
        COMP_WORDS=("$@")
        COMP_CWORD=$(($# - 1))
        COMP_LINE="$*"
        COMP_POINT=${#COMP_LINE}
        complete -p ferry >/dev/null || { echo "no completion for ferry"; exit 1; }
        _ferry
        printf "%s\n" "${COMPREPLY[@]}"' \
      completion "$helpers" "$source_tree/packaging/ferry.bash-completion" $words 2>&1 |
      sed '/^$/d' | sort | xargs)
    if [[ $expected == "~ "* ]]; then
      if [[ " $got " != *" ${expected#"~ "} "* ]]; then
        echo "FAIL${helpers:+ (with bash-completion)}: $words: no ${expected#"~ "} among: $got" >&2
        failed=1
      fi
    elif [ "$got" != "$expected" ]; then
      echo "FAIL${helpers:+ (with bash-completion)}: $words: got '$got', not '$expected'" >&2
      failed=1
    fi
  done <<<"$cases"
  return "$failed"
}

status=0
run_cases "" || status=1
bash_completion=/usr/share/bash-completion/bash_completion
if [ -f "$bash_completion" ]; then
  run_cases "$bash_completion" || status=1
elif [ -n "${CI:-}" ]; then
  echo "$bash_completion not found; CI needs it (Debian: bash-completion)" >&2
  status=1
else
  echo "SKIPPED: $bash_completion not found (Debian: bash-completion): the completion is checked" \
    "with plain compgen alone" >&2
fi
if ((status == 0)); then echo "the bash completion completes options, values, hosts and files"; fi
exit "$status"
