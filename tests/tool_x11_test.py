#!/usr/bin/python3
"""What xpmtool writes by default (the X11 rules), read by the other XPM
readers: libXpm, ImageMagick, gdk-pixbuf's own XPM loader and Pillow.

- A table of inputs (an icon with transparency, 1,000 colors with a
  transparent frame, a photo of tens of thousands of colors, 200 grays, a
  24-bit BMP), each converted to XPM and read back by every reader: the same
  pixels and the same transparency. Pillow reads files of one character per
  pixel only, and only those are given to it.
- Array names that are not C identifiers compile as C after conversion, and
  a file of three characters per pixel compiles under strict ISO C.
- An XPM with None converted to XPM keeps it.
- With --rules module (and XPMFILTER_RULES=module) the files are the stored
  ones of the module's own rules, byte for byte.

- The gdk-pixbuf loader's saver writes by the X11 rules too (read back by
  libXpm), and by the module's own with XPMFILTER_RULES=module.

    tool_x11_test.py SOURCE_DIR WORK_DIR XPMTOOL LIBXPM_READER PIXBUF_LOADER|none

Needs the Debian packages imagemagick, python3-gi, gir1.2-gdkpixbuf-2.0,
python3-pil, libxpm-dev and gcc. Ends with "N passed, N failed".
"""
import glob
import os
import random
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_checks import Checks, enter_fresh_folder  # noqa: E402
from tool_inputs import bmp, png  # noqa: E402

MAGICK = "/usr/bin/convert"
PIXBUF_LOADERS = "/usr/lib/x86_64-linux-gnu/gdk-pixbuf-2.0/2.10.0/loaders"
QUERY_LOADERS = "/usr/lib/x86_64-linux-gnu/gdk-pixbuf-2.0/gdk-pixbuf-query-loaders"


def own_xpm_loader_cache(path):
    """A loader cache that lists gdk-pixbuf's own XPM loader alone."""
    loader = os.path.join(PIXBUF_LOADERS, "libpixbufloader-xpm.so")
    text = subprocess.run([QUERY_LOADERS, loader], stdout=subprocess.PIPE,
                          check=True).stdout
    with open(path, "wb") as f:
        f.write(text)
    return b"gdk-pixbuf" in text and b'"xpm"' in text


PIXBUF_SAVER = r"""
import sys
import gi
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, GLib
w, h, alpha = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1"
data = open(sys.argv[1], "rb").read()
pb = GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(data), GdkPixbuf.Colorspace.RGB, alpha, 8,
                                     w, h, w * (4 if alpha else 3))
pb.savev(sys.argv[5], "xpm", [], [])
"""

PIXBUF_READER = r"""
import sys
import gi
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf
fmt = GdkPixbuf.Pixbuf.get_file_info(sys.argv[1])[0]
print(fmt.get_name(), fmt.get_license())
pb = GdkPixbuf.Pixbuf.new_from_file(sys.argv[1])
n, stride, raw = pb.get_n_channels(), pb.get_rowstride(), pb.get_pixels()
print(pb.get_width(), pb.get_height())
for y in range(pb.get_height()):
    for x in range(pb.get_width()):
        o = y * stride + x * n
        print("%02x%02x%02x%02x" % (raw[o], raw[o + 1], raw[o + 2], raw[o + 3] if n == 4 else 255))
"""


def main():
    src, work, tool, libxpm_reader, our_loader = sys.argv[1:6]
    if not libxpm_reader or not our_loader:
        print("FAILED [x11] libXpm or gdk-pixbuf's development files were not found when the "
              "tests were configured (Debian packages libxpm-dev, libgdk-pixbuf-2.0-dev)")
        print("0 passed, 1 failed")
        return 1
    try:
        from PIL import Image
    except ImportError as e:
        print("FAILED [x11] missing Debian package python3-pil: %s" % e)
        print("0 passed, 1 failed")
        return 1
    enter_fresh_folder(work)
    check = Checks("x11")
    env = dict(os.environ)
    env.pop("XPMFILTER_RULES", None)
    env.pop("XPMTOOL_MODULE", None)
    if not own_xpm_loader_cache("loaders.cache"):
        check(False, "no loader cache with gdk-pixbuf's own XPM loader")
        return check.finish()
    pixbuf_env = dict(env, GDK_PIXBUF_MODULE_FILE=os.path.abspath("loaders.cache"))

    def run(*args, environment=None):
        p = subprocess.run([tool] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           env=environment or env)
        return p.returncode, p.stderr.decode("latin-1")

    # Each reader gives (width, height, [pixel]) with a pixel as (r, g, b) or
    # None for transparent; or a text saying why it read nothing.
    def hex_pixel(spec):
        if spec == "None":
            return None
        if len(spec) != 7 or spec[0] != "#":
            return "spec " + spec
        return tuple(int(spec[i:i + 2], 16) for i in (1, 3, 5))

    def libxpm(path):
        p = subprocess.run([libxpm_reader, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if p.returncode != 0:
            return p.stderr.decode().strip()
        lines = p.stdout.decode().split("\n")
        w, h = (int(v) for v in lines[0].split())
        return w, h, [hex_pixel(s) for s in lines[1:1 + w * h]]

    def magick(path):
        p = subprocess.run([MAGICK, path, "-depth", "8", "rgba:-"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
        q = subprocess.run(["/usr/bin/identify", "-format", "%w %h", path],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if p.returncode != 0 or q.returncode != 0:
            return (p.stderr + q.stderr).decode().strip()
        w, h = (int(v) for v in q.stdout.split())
        raw = p.stdout
        return w, h, [None if raw[i + 3] == 0 else tuple(raw[i:i + 3]) if raw[i + 3] == 255
                      else "alpha %d" % raw[i + 3] for i in range(0, len(raw), 4)]

    def pixbuf(path):
        p = subprocess.run([sys.executable, "-c", PIXBUF_READER, path], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=pixbuf_env)
        if p.returncode != 0:
            return p.stderr.decode().strip().split("\n")[-1]
        lines = p.stdout.decode().split("\n")
        if lines[0] != "xpm LGPL":
            return "read by the loader %r, not gdk-pixbuf's own" % lines[0]
        w, h = (int(v) for v in lines[1].split())
        out = []
        for s in lines[2:2 + w * h]:
            a = int(s[6:], 16)
            out.append(None if a == 0 else tuple(bytes.fromhex(s[:6])) if a == 255
                       else "alpha %d" % a)
        return w, h, out

    def pillow(path):
        try:
            im = Image.open(path)
            w, h = im.size
            data = list(im.convert("RGBA").getdata())
        except Exception as e:  # Pillow raises what its plug-in raises
            return "Pillow: %s" % e
        return w, h, [None if a == 0 else (r, g, b) for r, g, b, a in data]

    def values_line(path):
        with open(path, "rb") as f:
            return [int(v) for v in f.read().split(b"\n")[3].strip(b'",').split()]

    # The inputs: (name, file data, width, height, pixels as (r, g, b, a)).
    rng = random.Random(26)
    cases = []

    w = h = 16
    icon = []
    for y in range(h):
        for x in range(w):
            d = (x - 7.5) ** 2 + (y - 7.5) ** 2
            if d > 56:
                icon.append((0, 0, 0, 0))
            elif d > 40:
                icon.append((40, 40, 90, 255))
            else:
                icon.append(((x * 16) & 0xE0, (y * 16) & 0xE0, 200, 255))
    cases.append(("icon.png", w, h, icon))

    w = h = 40
    frame = []
    for y in range(h):
        for x in range(w):
            if x < 2 or y < 2 or x >= w - 2 or y >= h - 2:
                frame.append((255, 0, 0, 0))  # transparent: its color is not shown
            else:
                i = ((y - 2) * (w - 4) + x - 2) % 1000
                frame.append((i % 10 * 25, i // 10 % 10 * 25, i // 100 * 25, 255))
    cases.append(("frame1000.png", w, h, frame))

    w, h = 256, 160
    photo = []
    for y in range(h):
        for x in range(w):
            photo.append((min(255, x + rng.randrange(8)), (y * 3 + x // 2) % 256,
                          (x * y // 64 + rng.randrange(16)) % 256, 255))
    cases.append(("photo.png", w, h, photo))

    w, h = 20, 10
    grays = [((y * w + x) % 200 + 20,) * 3 + (255,) for y in range(h) for x in range(w)]
    cases.append(("grays200.png", w, h, grays))

    w, h = 48, 32
    rgb24 = [((x * 5) % 256, (y * 7) % 256, (x * y) % 256, 255) for y in range(h)
             for x in range(w)]
    cases.append(("rgb24.bmp", w, h, rgb24))

    for name, w, h, pixels in cases:
        rows = [pixels[y * w:(y + 1) * w] for y in range(h)]
        if name.endswith(".bmp"):
            data = bmp(w, h, 24, [b"".join(bytes(p[2::-1]) for p in r) for r in rows])
        elif name.startswith("grays"):
            data = png(w, h, 8, 0, [bytes(p[0] for p in r) for r in rows])
        else:
            data = png(w, h, 8, 6, [b"".join(bytes(p) for p in r) for r in rows])
        with open(name, "wb") as f:
            f.write(data)
        distinct = len(set(p[:3] if p[3] else None for p in pixels))
        xpm = name.split(".")[0] + ".xpm"
        rc, err = run("convert", name, xpm)
        check(rc == 0 and err == "", "%s: convert exit %d, %r" % (name, rc, err))
        if rc != 0:
            continue
        want = (w, h, [p[:3] if p[3] >= 128 else None for p in pixels])
        vals = values_line(xpm)
        check(vals[:3] == [w, h, distinct], "%s: values line %r, %d colors used" %
              (xpm, vals, distinct))
        readers = [("libXpm", libxpm), ("ImageMagick", magick), ("gdk-pixbuf", pixbuf)]
        if vals[3] == 1:
            readers.append(("Pillow", pillow))
        for reader, read in readers:
            got = read(xpm)
            if isinstance(got, str) or got[:2] != want[:2]:
                check(False, "%s: %s reads %s" % (xpm, reader, got if isinstance(got, str)
                                                  else got[:2]))
                continue
            bad = [i for i, (g, p) in enumerate(zip(got[2], want[2])) if g != p]
            check(not bad, "%s: %s reads %d pixels otherwise, first %d: %r, not %r" %
                  (xpm, reader, len(bad), bad[0] if bad else 0, got[2][bad[0]] if bad else 0,
                   want[2][bad[0]] if bad else 0))
    check(values_line("icon.xpm")[3] == 1 and values_line("photo.xpm")[3] == 3,
          "characters per pixel: icon %d, photo %d" % (values_line("icon.xpm")[3],
                                                       values_line("photo.xpm")[3]))

    # C names: the array of every file compiles, also under strict ISO C
    # (where "??" would start a trigraph).
    os.makedirs("names")
    for title in ("go-home", "1icon", "my pic", "int", "caf\u00e9", "a.b-c"):
        out = os.path.join("names", title + ".xpm")
        rc, err = run("convert", "icon.png", out)
        check(rc == 0, "%s: exit %d, %r" % (out, rc, err))
    for xpm in glob.glob("names/*.xpm") + ["photo.xpm"]:
        p = subprocess.run(["gcc", "-std=c99", "-pedantic-errors", "-fsyntax-only", "-x", "c",
                            xpm], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        check(p.returncode == 0, "%s does not compile: %s" % (xpm, p.stderr.decode()[:300]))

    # None survives XPM to XPM, in the palette form and past 256 colors.
    with open("bg.xpm", "w") as f:
        f.write('/* XPM */\nstatic char *bg[] = {\n"4 3 2 1",\n"  c None",\n"x c #ff0000",\n'
                '"    ",\n" xx ",\n"    "\n};\n')
    for source, target in (("bg.xpm", "bg-again.xpm"), ("frame1000.xpm", "frame-again.xpm")):
        rc, err = run("convert", source, target)
        check(rc == 0 and err == "", "%s to %s: exit %d, %r" % (source, target, rc, err))
        if rc != 0:
            continue
        with open(target, "rb") as f:
            check(b" c None\"" in f.read(), "%s: no None color" % target)
        got, want = libxpm(target), libxpm(source)
        check(got == want and not isinstance(got, str),
              "%s: libXpm reads other pixels than in %s" % (target, source))

    # A byte-key file of 32 bits (the module's own form, raw bytes whose
    # fourth is no alpha) converted by the X11 rules is opaque.
    w, h = 20, 15
    raw32 = [((x * 13) % 256, (y * 17) % 256, (x * y * 5) % 256) for y in range(h)
             for x in range(w)]
    with open("rgb32.bmp", "wb") as f:
        f.write(bmp(w, h, 32, [b"".join(bytes(p[::-1]) + b"\x07" for p in raw32[y * w:(y + 1) * w])
                               for y in range(h)]))
    rc1, err1 = run("convert", "--rules", "module", "--keep-depth", "rgb32.bmp", "rgb32-keys.xpm")
    rc2, err2 = run("convert", "rgb32-keys.xpm", "rgb32-x11.xpm")
    check(rc1 == 0 and rc2 == 0 and values_line("rgb32-keys.xpm")[2] == 2147483648,
          "32-bit byte keys: exit %d %r, %d %r" % (rc1, err1, rc2, err2))
    if rc2 == 0:
        check(libxpm("rgb32-x11.xpm") == (w, h, raw32),
              "rgb32-x11.xpm: libXpm reads other pixels, or transparent ones")

    # The module's own rules: today's files, byte for byte.
    data = os.path.join(src, "tests", "tool_data")
    for stem in ("sun", "spectrum", "rgb24"):
        for how, args, environment in (("--rules module", ["--rules", "module"], None),
                                       ("XPMFILTER_RULES=module", [],
                                        dict(env, XPMFILTER_RULES="module"))):
            os.makedirs(stem + how[:2], exist_ok=True)
            out = os.path.join(stem + how[:2], stem + ".xpm")
            keep = ["--keep-depth"] if stem == "rgb24" else []  # as the file was stored
            rc, err = run("convert", *args, *keep, os.path.join(data, stem + ".bmp"), out,
                          environment=environment)
            with open(os.path.join(data, stem + ".saved.xpm"), "rb") as f:
                stored = f.read()
            same = rc == 0 and open(out, "rb").read() == stored
            check(same, "%s, %s: exit %d %r, or not the stored file" % (stem, how, rc, err))

    # The gdk-pixbuf loader's saver: the X11 rules unless XPMFILTER_RULES=module
    # (not in a sanitized build, whose loader gdk-pixbuf's process cannot load).
    if our_loader == "none":
        shutil.rmtree("names", ignore_errors=True)
        print("note: the loader's saver is not tried in a sanitized build")
        return check.finish()
    with open("ours.cache", "wb") as f:
        f.write(subprocess.run([QUERY_LOADERS, our_loader], stdout=subprocess.PIPE).stdout)
    saver_env = dict(env, GDK_PIXBUF_MODULE_FILE=os.path.abspath("ours.cache"))
    for name, w, h, pixels in cases:
        if not name.endswith(".png") or name.startswith("grays"):
            continue
        with open(name + ".rgba", "wb") as f:
            f.write(b"".join(bytes(p) for p in pixels))
        want = (w, h, [p[:3] if p[3] >= 128 else None for p in pixels])
        for rules in ("x11", "module"):
            out = "%s.%s.saved.xpm" % (name, rules)
            p = subprocess.run([sys.executable, "-c", PIXBUF_SAVER, name + ".rgba", str(w), str(h),
                                "1", out], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=dict(saver_env, XPMFILTER_RULES=rules))
            check(p.returncode == 0, "saver, %s, %s: %s" % (name, rules, p.stderr.decode()[-300:]))
            if p.returncode != 0:
                continue
            with open(out, "rb") as f:
                values = f.read().split(b"\n")[3]
            plain = values == ('"%d %d %d %d",' % tuple(values_line(out))).encode()
            check(plain == (rules == "x11"), "saver, %s, %s: values line %r" %
                  (name, rules, values))
            if rules == "x11":
                got = libxpm(out)
                check(got == want, "saver, %s: libXpm reads %s" %
                      (name, got if isinstance(got, str) else "other pixels"))

    shutil.rmtree("names", ignore_errors=True)
    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
