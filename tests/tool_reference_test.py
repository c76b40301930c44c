#!/usr/bin/env python3
"""What each build of the module makes of the files in the tree, against
the references stored in tests/reference_outputs: for every file listed
there, `xpmtool --rules RULES dump FILE` (XPM files) and `xpmtool --rules
RULES convert FILE out.xpm` (XPM, BMP and PNG files), each as the SHA-256
of its output and its exit status. A change to the reader or the writer
that alters what a host sees of one of these files fails here.

    tool_reference_test.py SOURCE_DIR WORK_DIR HAS_PNG [--write] COMMAND...

COMMAND... starts xpmtool. --write makes the references anew from this
xpmtool (for a change that is meant to alter the outputs; the files are
those of the tree, found as below). Ends with "N passed, N failed".
"""
import hashlib
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_checks import Checks, enter_fresh_folder, side_by_side  # noqa: E402

RULES = ("module", "x11")
# The folders whose files are inputs: the samples, the tests' data, the
# fuzz corpora of XPM, BMP and PNG and the load and info regressions.
FOLDERS = ("samples", "tests", "fuzz/corpus/xpm", "fuzz/corpus/bmp", "fuzz/corpus/png_chunks",
           "tests/regressions/load", "tests/regressions/info")
XPM_FOLDERS = ("fuzz/corpus/xpm", "tests/regressions/load", "tests/regressions/info")


def tree_inputs(source):
    """(command, path) of every input of the tree, paths relative to `source`."""
    found = set()
    for folder in FOLDERS:
        for root, dirs, files in os.walk(os.path.join(source, folder)):
            dirs[:] = [d for d in dirs if d != "regressions" or folder != "tests"]
            for name in files:
                path = os.path.relpath(os.path.join(root, name), source)
                lower = name.lower()
                xpm = lower.endswith(".xpm") or (folder in XPM_FOLDERS and not name.startswith("."))
                if xpm:
                    found.add(("dump", path))
                if xpm or lower.endswith(".bmp") or lower.endswith(".png"):
                    found.add(("convert", path))
    return sorted(found, key=lambda item: (item[1], item[0]))


def outcome(command, source, rules, kind, path, folder):
    """'SHA256 STATUS' of one run; the convert's output file is hashed."""
    full = os.path.join(source, path)
    if kind == "dump":
        args = ["--rules", rules, "dump", full]
    else:
        out = os.path.join(folder, "out.xpm")
        if os.path.exists(out):
            os.remove(out)
        args = ["--rules", rules, "convert", full, out]
    p = subprocess.run(command + args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                       stdin=subprocess.DEVNULL, cwd=folder)
    data = p.stdout
    if kind == "convert":
        data = open(out, "rb").read() if os.path.exists(out) else b""
    return "%s %d" % (hashlib.sha256(data).hexdigest(), p.returncode)


def reference_path(source, rules):
    return os.path.join(source, "tests", "reference_outputs", rules + ".sha256")


def main():
    source, work, has_png = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3] == "1"
    write = len(sys.argv) > 4 and sys.argv[4] == "--write"
    command = sys.argv[5:] if write else sys.argv[4:]
    enter_fresh_folder(work)
    check = Checks("reference")

    for rules in RULES:
        if write:
            items = tree_inputs(source)
        else:
            items = []
            for line in open(reference_path(source, rules)):
                kind, digest, status, path = line.rstrip("\n").split(" ", 3)
                items.append((kind, path, "%s %s" % (digest, status)))
        # PNG inputs need xpmtool's PNG codec.
        items = [item for item in items if has_png or not item[1].lower().endswith(".png")]

        def case(numbered):
            number, item = numbered
            folder = os.path.join(work, "%s-%d" % (rules, number))
            os.makedirs(folder)
            return outcome(command, source, rules, item[0], item[1], folder)

        results = side_by_side(case, list(enumerate(items)))
        if write:
            with open(reference_path(source, rules), "w") as f:
                for (kind, path), result in zip(items, results):
                    f.write("%s %s %s\n" % (kind, result, path))
            print("wrote %d references of the %s rules" % (len(items), rules))
            continue
        for (kind, path, expected), result in zip(items, results):
            check(result == expected, "--rules %s %s %s: %s, stored %s" %
                  (rules, kind, path, result, expected))
    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
