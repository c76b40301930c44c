#!/usr/bin/env python3
"""`xpmtool convert` by each set of rules: the pictures of files where the
module's own rules and the X11 rules differ, converted to PNG and BMP and
read back here (a small PNG and BMP reader of its own), pixel by pixel with
their transparency.

    tool_rules_test.py WORK_DIR HAS_PNG COMMAND...

COMMAND... starts xpmtool (natively its path; in the cross build the
emulator followed by xpmtool.exe). Ends with "N passed, N failed".
"""
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_checks import Checks, enter_fresh_folder, read_png  # noqa: E402


def png_pixels(path):
    """[(r, g, b, a)...] of a PNG, row after row."""
    return [pixel for row in read_png(path) for pixel in row]


def read_bmp(path):
    """(bits, width, height, [(r, g, b, a)...]) of a bottom-up 8 or 32-bit BMP."""
    data = open(path, "rb").read()
    offset, = struct.unpack("<I", data[10:14])
    size, width, height, _, bits, compression = struct.unpack("<IiiHHI", data[14:34])
    alpha_mask = struct.unpack("<I", data[14 + 52:14 + 56])[0] if size >= 56 else 0
    palette = data[14 + size:offset]
    stride = (width * bits // 8 + 3) & ~3
    pixels = []
    for y in range(height - 1, -1, -1):
        row = data[offset + y * stride:offset + (y + 1) * stride]
        for x in range(width):
            if bits == 8:
                e = palette[4 * row[x]:4 * row[x] + 3]
                pixels.append((e[2], e[1], e[0], 255))
            else:
                b, g, r, a = row[4 * x:4 * x + 4]
                pixels.append((r, g, b, a if compression == 3 and alpha_mask == 0xFF000000 else 255))
    return bits, width, height, pixels


def xpm(values, strings):
    return "/* XPM */\nstatic char *x[] = {\n\"%s\",\n%s\n};\n" % (
        values, ",\n".join('"%s"' % s for s in strings))


def main():
    work, has_png, command = sys.argv[1], sys.argv[2] == "1", sys.argv[3:]
    enter_fresh_folder(work)
    check = Checks("rules")

    def run(*args):
        p = subprocess.run(command + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           stdin=subprocess.DEVNULL)
        return p.returncode, p.stderr.decode("latin-1").replace("\r", "")

    # none, a real #B2C0DC, a numbered name, #FFF.
    with open("marks.xpm", "w") as f:
        f.write(xpm("4 1 4 1", ["a c none", "b c #B2C0DC", "c c yellow1", "d c #FFF", "abcd"]))
    # 300 colors of two characters: index 1 None, index 2 #B2C0DC.
    keys = [a + b for a in "abcdefghijklmnopqrstuvwxyz" for b in "abcdefghijklmnopqrstuvwxyz"]
    with open("wide.xpm", "w") as f:
        f.write(xpm("3 1 300 2", ["%s c %s" % (k, "None" if i == 1 else "#B2C0DC" if i == 2
                                              else "#%06X" % i) for i, k in enumerate(keys[:300])]
                    + ["aaabac"]))
    clear = (0, 0, 0, 0)
    none_color = (178, 192, 220)
    x11_marks = [clear, none_color + (255,), (255, 255, 0, 255), (255, 255, 255, 255)]
    module_marks = [(255, 0, 0, 255), none_color + (0,), (255, 0, 0, 255), (15, 15, 15, 255)]
    x11_wide = [(0, 0, 0, 255), clear, none_color + (255,)]

    def transparent_alike(pixels):
        return [clear if p[3] == 0 else p for p in pixels]

    if has_png:
        for rules, before, want in (("x11", ["--rules", "x11"], x11_marks),
                                    ("x11 after the command", [], x11_marks),
                                    ("module", ["--rules", "module"], module_marks)):
            after = ["--rules", "x11"] if rules == "x11 after the command" else []
            rc, err = run(*(before + ["convert"] + after + ["marks.xpm", "marks.png"]))
            got = transparent_alike(png_pixels("marks.png")) if rc == 0 else None
            check(rc == 0 and got == transparent_alike(want),
                  "PNG by the %s rules: %d %r, %r" % (rules, rc, err, got))
        rc, err = run("--rules", "x11", "convert", "wide.xpm", "wide.png")
        got = transparent_alike(png_pixels("wide.png")) if rc == 0 else None
        check(rc == 0 and got == x11_wide, "PNG of 300 colors by the X11 rules: %d %r, %r"
              % (rc, err, got))
        rc, err = run("--rules", "x11", "convert", "--opaque", "marks.xpm", "opaque.png")
        got = png_pixels("opaque.png") if rc == 0 else None
        check(rc == 0 and got[0] == none_color + (255,),
              "--opaque keeps None's color: %d %r, %r" % (rc, err, got))

    rc, err = run("convert", "wide.xpm", "wide-module.bmp")
    check(rc == 1 and "more than 256 colors in the palette form" in err and "--rules x11" in err,
          "300 colors by the module's rules: %d %r" % (rc, err))
    # BMP: by the X11 rules a marked None makes a 32-bit BMP with alpha; by
    # the module's own the 8-bit BMP keeps None's color.
    rc, err = run("--rules", "x11", "convert", "marks.xpm", "marks.bmp")
    bits, _, _, got = read_bmp("marks.bmp") if rc == 0 else (0, 0, 0, None)
    check(rc == 0 and bits == 32 and transparent_alike(got) == transparent_alike(x11_marks),
          "BMP by the X11 rules: %d %r, %d bits, %r" % (rc, err, bits, got))
    rc, err = run("--rules", "x11", "convert", "wide.xpm", "wide.bmp")
    bits, _, _, got = read_bmp("wide.bmp") if rc == 0 else (0, 0, 0, None)
    check(rc == 0 and bits == 32 and transparent_alike(got) == x11_wide,
          "BMP of 300 colors by the X11 rules: %d %r, %d bits, %r" % (rc, err, bits, got))
    rc, err = run("--rules", "module", "convert", "marks.xpm", "marks-module.bmp")
    bits, _, _, got = read_bmp("marks-module.bmp") if rc == 0 else (0, 0, 0, None)
    check(rc == 0 and bits == 8 and got == [p[:3] + (255,) for p in module_marks],
          "BMP by the module's rules: %d %r, %d bits, %r" % (rc, err, bits, got))
    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
