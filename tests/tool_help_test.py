"""The defaults that xpmtool's help texts state, each against what the tool
does without the option: the rules, the limits and their values, the range
of -j, and the XPM that convert writes. A claim that a text no longer makes
in the words looked for fails too, so that a changed text is checked anew.

    tool_help_test.py WORK_DIR HAS_PNG XPMTOOL...
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_checks import Checks, enter_fresh_folder  # noqa: E402
from tool_inputs import png  # noqa: E402


def xpm(values, body=""):
    return ('/* XPM */\nstatic char *x[] = {\n"%s",\n". c red",\n%s};\n' % (values, body)).encode()


def main():
    work, has_png, command = sys.argv[1], sys.argv[2] == "1", sys.argv[3:]
    enter_fresh_folder(work)
    check = Checks("help")
    # The rules' default is what is checked: no XPMFILTER_RULES here.
    plain = dict(os.environ)
    plain.pop("XPMFILTER_RULES", None)

    def run(*args, data=None, env=None):
        p = subprocess.run(command + list(args), input=data, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=env or plain,
                           stdin=None if data is not None else subprocess.DEVNULL)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")

    helps = {"xpmtool": run("--help")[1]}
    for name in ("info", "dump", "check", "convert"):
        helps[name] = run(name, "--help")[1]
    # Each text as one line: claims may be broken over lines.
    flat = {name: " ".join(text.split()) for name, text in helps.items()}

    def claim(name, pattern, what):
        """The first group of `pattern` in the help of `name`, or None."""
        m = re.search(pattern, flat[name])
        check(m is not None, "%s --help no longer states %s" % (name, what))
        return m.group(1) if m else None

    # The rules: a palette of 300 colors is read by the X11 rules alone.
    keys = [a + b for a in "abcdefghijklmnopqrstuvwxyz" for b in "abcdefghijklmnopqrstuvwxyz"]
    with open("300-colors.xpm", "w") as f:
        f.write('/* XPM */\nstatic char *c[] = {\n"3 1 300 2",\n'
                + "".join('"%s c #%06X",\n' % (k, i) for i, k in enumerate(keys[:300]))
                + '"aaabzz"\n};\n')
    rules = "x11" if run("check", "300-colors.xpm")[0] == 0 else "module"
    moduled = dict(plain, XPMFILTER_RULES="module")
    check(run("check", "300-colors.xpm", env=moduled)[0] == 1,
          "XPMFILTER_RULES=module does not choose the module's own rules")
    for name in helps:
        stated = claim(name, r"default from XPMFILTER_RULES, else (\w+)", "the rules' default")
        check(stated in (None, rules), "%s --help: rules default %s, the tool's %s" %
              (name, stated, rules))

    # --max-row-bytes: a values line one byte a pixel past the limit is
    # refused naming it; one at the limit is not refused for it.
    for name in ("check", "convert"):
        stated = claim(name, r"--max-row-bytes N .*?\(default (\d+)", "--max-row-bytes' default")
        if stated is None:
            continue
        limit = int(stated)
        for width, refused in ((limit + 1, True), (limit, False)):
            with open("wide.xpm", "wb") as f:
                f.write(xpm("%d 1 1 1" % width))
            args = ["wide.xpm"] if name == "check" else ["wide.xpm", "wide.bmp"]
            rc, out, err = run(name, *args)
            said = "more than the limit of %d bytes" % limit in out + err
            check(said == refused, "%s, row of %d bytes: %s" % (name, width, (out + err).strip()))

    # --max-pixels: a PNG that claims more pixels than the limit is refused
    # naming it; one of exactly the limit is not refused for it.
    stated = claim("convert", r"--max-pixels N .*?\(default (\d+)", "--max-pixels' default")
    if has_png and stated is not None:
        limit = int(stated)
        side = int(limit ** 0.5)
        check(side * side == limit, "--max-pixels' default %d is not a square" % limit)
        for width, refused in ((side + 1, True), (side, False)):
            with open("claims.png", "wb") as f:
                f.write(png(width, side, 8, 6, [b""]))
            rc, out, err = run("convert", "claims.png", "claims.xpm")
            said = "more than the limit of %d" % limit in err
            check(rc == 1 and said == refused, "convert, %d x %d PNG: %s" % (width, side, err))

    # --max-input-bytes: every command states the one limit; standard input
    # one byte past it is refused naming it.
    limits = set()
    for name in ("info", "dump", "check", "convert"):
        stated = claim(name, r"--max-input-bytes N .*?\(default (\d+)", "--max-input-bytes' default")
        if stated is not None:
            limits.add(int(stated))
    check(len(limits) == 1, "the commands state different input limits: %s" % sorted(limits))
    if len(limits) == 1:
        limit = limits.pop()
        head = b"/* XPM */\n"
        data = head + b" " * (limit + 1 - len(head))
        rc, _, err = run("info", "-", data=data)
        del data
        check(rc == 1 and "larger than the limit of %d bytes" % limit in err,
              "info -, %d bytes: exit %d, %s" % (limit + 1, rc, err.strip()))

    # -j: the range stated is taken, and its ends are the ends.
    for name in ("check", "convert"):
        stated = claim(name, r"-j, --jobs N .*?\(N from 1 to (\d+)\)", "the range of -j")
        if stated is None:
            continue
        most = int(stated)
        with open("sun.xpm", "wb") as f:
            f.write(open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                      "samples", "sun.xpm"), "rb").read())
        args = ["sun.xpm"] if name == "check" else ["--to", "bmp", "-d", "out", "sun.xpm"]
        for jobs, status in ((most, 0), (most + 1, 2), (0, 2)):
            rc, _, err = run(name, "-j", str(jobs), *args)
            check(rc == status, "%s -j %d: exit %d, %s" % (name, jobs, rc, err.strip()))

    # convert: the XPM it writes by default from an image of more than 256
    # colors and a transparent pixel.
    form = claim("convert", r"BMP or PNG to XPM (the palette form of exactly the image's colors, "
                 r"however many, transparent pixels as None)", "the XPM it writes by default")
    if has_png and form is not None:
        rows = [b"".join(bytes((i % 256, i // 256, 7, 255)) for i in range(300)) +
                b"\0\0\0\0"]
        with open("many.png", "wb") as f:
            f.write(png(301, 1, 8, 6, rows))
        rc, _, err = run("convert", "many.png", "many.xpm")
        text = open("many.xpm").read() if rc == 0 else ""
        values = re.search(r'"301 1 (\d+) (\d+)"', text)
        check(rc == 0 and values is not None and values.group(1) == "301" and " None" in text,
              "convert many.png: exit %d, %s, values %s" %
              (rc, err.strip(), values.group(0) if values else None))

    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
