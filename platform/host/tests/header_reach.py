#!/usr/bin/env python3
"""Compiles a one-line source that includes a header with the exact command the
build gives one of a target's own sources (from compile_commands.json), syntax
only, and checks whether the header is reachable from that target.

usage: header_reach.py COMPILE_COMMANDS TARGET hidden|visible HEADER...

hidden:  every HEADER must be missing from the target's include path, while a
         standard header compiles with the same command, so a failure cannot
         come from a broken command.
visible: every HEADER must compile.
"""

import json
import os
import shlex
import subprocess
import sys
import tempfile

CONTROL = "cstddef"


def target_command(commands_path, target):
    with open(commands_path, encoding="utf-8") as f:
        entries = json.load(f)
    marker = "CMakeFiles/%s.dir/" % target
    for entry in entries:
        if "arguments" in entry:
            arguments = list(entry["arguments"])
        else:
            arguments = shlex.split(entry["command"])
        output = arguments[arguments.index("-o") + 1] if "-o" in arguments else ""
        if output.startswith(marker) or ("/" + marker) in output:
            if entry["file"].endswith(".cpp"):
                return entry["directory"], arguments, entry["file"]
    sys.exit("no C++ source of target %s in %s" % (target, commands_path))


def syntax_only(arguments, source):
    """The compile command without its outputs and source, checking syntax."""
    kept = []
    skip = False
    for argument in arguments:
        if skip:
            skip = False
            continue
        if argument in ("-o", "-MT", "-MF", "-MQ"):
            skip = True
            continue
        if argument in ("-c", "-MD", "-MMD", source):
            continue
        kept.append(argument)
    if os.path.basename(kept[0]) == "ccache":
        kept = kept[1:]
    return kept + ["-fsyntax-only"]


def compile_with(directory, command, header):
    with tempfile.TemporaryDirectory() as folder:
        probe = os.path.join(folder, "probe.cpp")
        with open(probe, "w", encoding="utf-8") as f:
            f.write("#include <%s>\nint headerReachProbe();\n" % header)
        run = subprocess.run(command + [probe], cwd=directory, capture_output=True, text=True)
        return run.returncode, run.stdout + run.stderr


def main():
    commands_path, target, expectation, headers = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    directory, arguments, source = target_command(commands_path, target)
    command = syntax_only(arguments, source)
    failures = []
    if expectation == "hidden":
        code, output = compile_with(directory, command, CONTROL)
        if code != 0:
            failures.append("control <%s> does not compile:\n%s" % (CONTROL, output))
    for header in headers:
        code, output = compile_with(directory, command, header)
        if expectation == "visible":
            if code != 0:
                failures.append("<%s> does not compile:\n%s" % (header, output))
            continue
        missing = code != 0 and header in output and (
            "No such file" in output or "file not found" in output)
        if not missing:
            failures.append("<%s> is reachable (exit %d):\n%s" % (header, code, output))
    for failure in failures:
        print("%s: %s" % (target, failure))
    print("%s: %d header(s) %s" % (target, len(headers), "checked" if not failures else "FAILED"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
