#!/usr/bin/env python3
"""`xpmtool check`: a table of good, truncated, undefined-key and refused
files with the exact line each gives and the exit status; -q, -j and usage
errors. The "after row N of M" figure is compared with the rows that
`xpmtool dump` shows the load delivering.

    tool_check_test.py plain|jobs SOURCE_DIR WORK_DIR COMMAND...

"plain" runs the table in one process, "jobs" the same files with -j (worker
processes, which a memory checker that runs xpmtool cannot follow).
COMMAND... starts xpmtool (natively its path; in the cross build the
emulator followed by xpmtool.exe). Ends with "N passed, N failed".
"""
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_checks import Checks, enter_fresh_folder  # noqa: E402

READ = "the pixel data ends early or uses an undefined key (FLT_ERR_READ, -7)"
# What check adds, under the module's own rules, to a file they refuse.
X11_READS = "; the X11 rules read it (--rules x11)"
X11_REFUSES = "; the X11 rules refuse it too"
WIDE = ("the file has more than 256 colors in the palette form, which the module's own rules "
        "do not read (FLT_ERR_READ, -7; try --rules x11)")


def main():
    mode, src, work, command = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    enter_fresh_folder(work)
    check = Checks("check")

    def run(*args):
        p = subprocess.run(command + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           stdin=subprocess.DEVNULL)
        return (p.returncode, p.stdout.decode("latin-1").replace("\r", ""),
                p.stderr.decode("latin-1").replace("\r", ""))

    data = os.path.join(src, "tests", "tool_data")
    for name in ("truncated.xpm", "undefined-key.xpm", "empty.xpm"):
        shutil.copy(os.path.join(data, name), name)
    for name in ("sun.xpm", "rgb24.xpm"):
        shutil.copy(os.path.join(src, "samples", name), name)
    with open("one.xpm", "w") as f:
        f.write('/* XPM */\nstatic char *one[] = {\n"2 1 1 1",\n". c red",\n".."\n};\n')
    with open("no-rows.xpm", "w") as f:
        f.write('/* XPM */\nstatic char *r[] = {\n"2 2 1 1",\n". c red",\n};\n')
    with open("wide.xpm", "w") as f:
        f.write('/* XPM */\nstatic char *w[] = {\n"300000000 1 1 1",\n". c red",\n};\n')
    keys = [a + b for a in "abcdefghijklmnopqrstuvwxyz" for b in "abcdefghijklmnopqrstuvwxyz"]
    with open("300-colors.xpm", "w") as f:
        f.write('/* XPM */\nstatic char *c[] = {\n"3 1 300 2",\n'
                + "".join('"%s c #%06X",\n' % (k, i) for i, k in enumerate(keys[:300]))
                + '"aaabzz"\n};\n')

    table = [
        # file, its line (None: no line with -q), loads
        ("sun.xpm", "sun.xpm: ok (24 x 24, 8 bits per pixel, 5 colors)", True),
        ("one.xpm", "one.xpm: ok (2 x 1, 8 bits per pixel, 1 color)", True),
        ("rgb24.xpm", "rgb24.xpm: ok (16 x 12, 24 bits per pixel)", True),
        ("truncated.xpm", "truncated.xpm: load failed after row 2 of 3: " + READ + X11_REFUSES,
         False),
        ("undefined-key.xpm",
         "undefined-key.xpm: load failed after row 1 of 3: " + READ + X11_READS, False),
        ("no-rows.xpm", "no-rows.xpm: load failed: " + READ + X11_REFUSES, False),
        ("empty.xpm", "empty.xpm: info failed: not an XPM file, or the image data could not be "
         "processed (FLT_ERR_FORMAT, -9)" + X11_REFUSES, False),
        ("300-colors.xpm", "300-colors.xpm: load failed: " + WIDE + "; the X11 rules read it",
         False),
        ("wide.xpm", "wide.xpm: refused: one row of this image would need 300000000 bytes, more "
         "than the limit of 268435456 bytes (256 MiB); --max-row-bytes raises it", False),
        ("missing.xpm", "missing.xpm: cannot open: no such file", False),
    ]
    names = [name for name, _, _ in table]
    every = "".join(line + "\n" for _, line, _ in table)
    if mode == "jobs":
        # With -j the lines come from several processes, in any order.
        for jobs in ("2", "4"):
            rc, out, err = run("check", "-j", jobs, *names)
            check(rc == 1 and sorted(out.splitlines()) == sorted(every.splitlines()) and err == "",
                  "-j %s: exit %d, %r, %r" % (jobs, rc, out, err))
        rc, out, _ = run("check", "-j", "3", "sun.xpm", "one.xpm", "rgb24.xpm")
        check(rc == 0 and len(out.splitlines()) == 3, "-j 3, all good: exit %d, %r" % (rc, out))
        # Workers read by the rules of the command line.
        rc, out, _ = run("check", "--rules", "x11", "-j", "2", "undefined-key.xpm",
                         "300-colors.xpm")
        check(rc == 0 and sorted(out.splitlines()) == [
            "300-colors.xpm: ok (3 x 1, 32 bits per pixel)",
            "undefined-key.xpm: ok (3 x 3, 8 bits per pixel, 2 colors)"],
            "-j 2 --rules x11: %d, %r" % (rc, out))
        return check.finish()

    for name, line, loads in table:
        rc, out, err = run("check", name)
        check((rc, out, err) == (0 if loads else 1, line + "\n", ""),
              "%s: exit %d, %r, %r" % (name, rc, out, err))
        if not loads and "after row" in line:
            # The figure is the number of rows the load delivered.
            _, text, _ = run("dump", name)
            rows = len(json.loads(text)["load"]["rows"])
            check(line.split("after row ")[1].startswith("%d of" % rows),
                  "%s: dump shows %d rows delivered" % (name, rows))

    failures = "".join(line + "\n" for _, line, loads in table if not loads)
    rc, out, err = run("check", *names)
    check((rc, out, err) == (1, every, ""), "all files: exit %d, %r, %r" % (rc, out, err))
    rc, out, err = run("check", "-q", *names)
    check((rc, out, err) == (1, failures, ""), "-q: exit %d, %r, %r" % (rc, out, err))
    rc, out, err = run("check", "-q", "sun.xpm", "one.xpm")
    check((rc, out, err) == (0, "", ""), "-q, all good: exit %d, %r, %r" % (rc, out, err))
    # The row limit can be raised past the file's row (which then fails to load).
    rc, out, _ = run("check", "--max-row-bytes=300000000", "wide.xpm")
    check((rc, out) == (1, "wide.xpm: load failed: " + READ + X11_REFUSES + "\n"),
          "raised limit: exit %d, %r" % (rc, out))

    # The X11 rules, by option or from the environment: what they read is ok
    # and a refusal says no more than its reason.
    x11 = {"undefined-key.xpm": "undefined-key.xpm: ok (3 x 3, 8 bits per pixel, 2 colors)",
           "300-colors.xpm": "300-colors.xpm: ok (3 x 1, 32 bits per pixel)",
           "no-rows.xpm": "no-rows.xpm: load failed: " + READ}
    for name, line in x11.items():
        for before, how, env in (([], ["--rules", "x11"], None), ([], ["--rules=x11"], None),
                                 (["--rules", "x11"], [], None),
                                 ([], [], dict(os.environ, XPMFILTER_RULES="x11"))):
            p = subprocess.run(command + before + ["check"] + how + [name],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               stdin=subprocess.DEVNULL, env=env)
            how = before + how
            out = p.stdout.decode("latin-1").replace("\r", "")
            check(out == line + "\n", "%s %s: %r" % (" ".join(how) or "XPMFILTER_RULES=x11",
                                                     name, out))
    # --rules module wins over the environment.
    p = subprocess.run(command + ["check", "--rules", "module", "undefined-key.xpm"],
                       stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                       env=dict(os.environ, XPMFILTER_RULES="x11"))
    check(p.returncode == 1 and b"FLT_ERR_READ" in p.stdout,
          "--rules module over XPMFILTER_RULES=x11: %r" % p.stdout)
    # Rules that do not exist.
    rc, out, err = run("check", "--rules", "gtk", "sun.xpm")
    check(rc == 2 and "--rules takes module or x11" in err, "--rules gtk: %d, %r" % (rc, err))
    p = subprocess.run(command + ["check", "sun.xpm"], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                       env=dict(os.environ, XPMFILTER_RULES="gtk"))
    check(p.returncode == 1 and b"XPMFILTER_RULES=gtk names no rules" in p.stderr,
          "XPMFILTER_RULES=gtk: %d, %r" % (p.returncode, p.stderr))

    for args in (["check"], ["check", "-j", "0", "sun.xpm"], ["check", "-j", "65", "sun.xpm"],
                 ["check", "--max-row-bytes", "0", "sun.xpm"], ["check", "--frob", "sun.xpm"]):
        rc, out, err = run(*args)
        check(rc == 2 and out == "" and "Try 'xpmtool check --help'." in err,
              "%s: exit %d, %r, %r" % (" ".join(args), rc, out, err))
    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
