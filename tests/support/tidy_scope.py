#!/usr/bin/env python3
"""Prints which of the given sources clang-tidy must check in BUILD: those that differ, or include a
project file that differs, from the commit in tests/tidy-clean, where clang-tidy found every source
clean. All of them when that commit is not behind this tree, clang-tidy or the build's compiler is
not the one recorded there, or a file that holds the checks or the compile flags differs.

    tests/support/tidy_scope.py BUILD SOURCE...        the sources to check, one a line
    tests/support/tidy_scope.py --record BUILD...      writes tests/tidy-clean for HEAD
"""
import json
import os
import shlex
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RECORD = os.path.join(ROOT, "tests", "tidy-clean")
# Files whose change can change any finding: the checks themselves, and the compile flags.
EVERYWHERE = (".clang-tidy", "CMakeLists.txt", "cmake/")


def run(*command):
    return subprocess.run(command, cwd=ROOT, capture_output=True, text=True, check=False)


def tidy_version():
    lines = run("clang-tidy", "--version").stdout.splitlines()
    return next((line.strip() for line in lines if "version" in line), "")


def compiler_version(build):
    """The build's compiler and its version, whose headers clang-tidy reads."""
    compiler = ""
    try:
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as cache:
            for line in cache:
                if line.startswith("CMAKE_CXX_COMPILER:"):
                    compiler = line.split("=", 1)[1].strip()
    except OSError:
        return ""
    if not compiler:
        return ""
    version = subprocess.run([compiler, "-dumpfullversion"], capture_output=True, text=True,
                             check=False).stdout.strip()
    return os.path.basename(compiler) + " " + version


def read_record():
    record = {}
    try:
        with open(RECORD, encoding="utf-8") as lines:
            for line in lines:
                if line.startswith("#") or " " not in line:
                    continue
                key, value = line.rstrip("\n").split(" ", 1)
                record.setdefault(key, []).append(value)
    except OSError:
        pass
    return record


def changed_since(commit):
    """The project files that differ from the commit, in the work tree and untracked ones too;
    none when the commit is not behind this tree."""
    if run("git", "merge-base", "--is-ancestor", commit, "HEAD").returncode != 0:
        return None
    differ = run("git", "diff", "--name-only", commit, "--")
    untracked = run("git", "ls-files", "--others", "--exclude-standard")
    if differ.returncode != 0 or untracked.returncode != 0:
        return None
    return set(differ.stdout.split()) | set(untracked.stdout.split())


def dependencies(build):
    """Each source's project files, as the compiler listed them in its depfile when it built it."""
    found = {}
    try:
        with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as database:
            entries = json.load(database)
    except (OSError, ValueError):
        return found
    for entry in entries:
        words = shlex.split(entry.get("command", ""))
        if "-o" not in words[:-1]:
            continue
        depfile = os.path.join(entry["directory"], words[words.index("-o") + 1] + ".d")
        try:
            with open(depfile, encoding="utf-8") as text:
                paths = text.read().replace("\\\n", " ").split(":", 1)[-1].split()
        except OSError:
            continue
        source = os.path.relpath(os.path.realpath(entry["file"]), ROOT)
        found[source] = {os.path.relpath(os.path.realpath(path), ROOT) for path in paths
                         if os.path.realpath(path).startswith(ROOT + os.sep)}
    return found


def main(arguments):
    if arguments and arguments[0] == "--record":
        head = run("git", "rev-parse", "HEAD").stdout.strip()
        with open(RECORD, "w", encoding="utf-8") as out:
            out.write("# The commit where clang-tidy last found every source clean, and with what; "
                      "tests/static-checks\n# then checks only what differs from it.\n")
            out.write("commit " + head + "\n")
            out.write("clang-tidy " + tidy_version() + "\n")
            for build in arguments[1:]:
                out.write("compiler " + compiler_version(build) + "\n")
        return 0
    build, sources = arguments[0], arguments[1:]
    record = read_record()
    changed = None
    if (record.get("clang-tidy") == [tidy_version()] and
            compiler_version(build) in record.get("compiler", []) and record.get("commit")):
        changed = changed_since(record["commit"][0])
    if changed is not None and any(path.startswith(EVERYWHERE) for path in changed):
        changed = None
    deps = dependencies(build) if changed is not None else {}
    for source in sources:
        if changed is None or source not in deps or source in changed or deps[source] & changed:
            print(source)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
