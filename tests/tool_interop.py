#!/usr/bin/python3
"""xpmtool against other readers and writers of XPM, BMP and PNG.

- XPM files that xpmtool writes in the palette form are read by ImageMagick
  and by gdk-pixbuf with the colors they hold (the high byte of each
  four-digit channel).
- XPM files that ImageMagick writes load in xpmtool with their colors.
- BMP and PNG files go both ways between xpmtool and ImageMagick with the
  same pixels.

    tool_interop.py SOURCE_DIR WORK_DIR XPMTOOL

Needs the Debian packages imagemagick, python3-gi and gir1.2-gdkpixbuf-2.0
(this script runs under the system's python3, which python3-gi serves).
Ends with "N passed, N failed".
"""
import json
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_checks import Checks, enter_fresh_folder  # noqa: E402

MAGICK = "/usr/bin/convert"


def need_packages():
    missing = []
    try:
        out = subprocess.run([MAGICK, "-version"], stdout=subprocess.PIPE).stdout.decode()
        if "ImageMagick" not in out:
            missing.append("imagemagick")
    except OSError:
        missing.append("imagemagick")
    try:
        import gi
        gi.require_version("GdkPixbuf", "2.0")
        from gi.repository import GdkPixbuf  # noqa: F401
    except (ImportError, ValueError):
        missing += ["python3-gi", "gir1.2-gdkpixbuf-2.0"]
    return missing


def main():
    src, work, tool = sys.argv[1], sys.argv[2], sys.argv[3]
    missing = need_packages()
    if missing:
        print("FAILED [interop] missing Debian packages: apt-get install " + " ".join(missing))
        print("0 passed, 1 failed")
        return 1
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf

    enter_fresh_folder(work)
    data = os.path.join(src, "tests", "tool_data")

    check = Checks("interop")

    def xpmtool(*args):
        p = subprocess.run([tool] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        check(p.returncode == 0, "xpmtool %s: exit %d %s" % (" ".join(args), p.returncode,
                                                             p.stderr.decode()))
        return p.stdout.decode()

    def magick(*args):
        p = subprocess.run([MAGICK] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        check(p.returncode == 0, "convert %s: exit %d %s" % (" ".join(args), p.returncode,
                                                             p.stderr.decode()))
        return p.stdout

    def pixels_of_dump(dump):
        """(width, height, [(r, g, b)] row by row) of an xpmtool dump of an
        8- or 24-bit image."""
        info, load = dump["info"], dump["load"]
        w, h, bpp = info["width"], info["height"], info["bitsPerPixel"]
        out = []
        for row in load["rows"]:
            b = bytes.fromhex(row["bytes"])
            if bpp == 8:
                out += [tuple(load["palette"][v][2::-1]) for v in b]
            else:
                step = bpp // 8
                out += [(b[i + 2], b[i + 1], b[i]) for i in range(0, len(b), step)]
        return w, h, out

    def magick_pixels(path):
        """Pixels as ImageMagick reads them, each channel the high byte of
        its 16-bit value."""
        raw = magick(path, "-depth", "16", "-endian", "MSB", "rgb:-")
        vals = struct.unpack(">%dH" % (len(raw) // 2), raw)
        return [tuple(v >> 8 for v in vals[i:i + 3]) for i in range(0, len(vals), 3)]

    def pixbuf_pixels(path):
        pb = GdkPixbuf.Pixbuf.new_from_file(path)
        n, stride, raw = pb.get_n_channels(), pb.get_rowstride(), pb.get_pixels()
        out = []
        for y in range(pb.get_height()):
            for x in range(pb.get_width()):
                o = y * stride + x * n
                out.append(tuple(raw[o:o + 3]))
        return pb.get_width(), pb.get_height(), out

    # Palette-form XPM files written by xpmtool: one and two characters per
    # pixel, and 256 colors (keys up to "b9"), read by both readers.
    make256 = bytearray(b"BM")
    w, h = 32, 8
    pal = b"".join(bytes(((i * 7) % 256, (i * 3) % 256, i, 0)) for i in range(256))
    pix = b"".join(bytes((x * 8 + y) % 256 for x in range(w)) for y in range(h))
    off = 14 + 40 + len(pal)
    make256 += struct.pack("<IHHI", off + len(pix), 0, 0, off)
    make256 += struct.pack("<IiiHHIIiiII", 40, w, -h, 1, 8, 0, len(pix), 2835, 2835, 256, 0)
    make256 += pal + pix
    with open("colors256.bmp", "wb") as f:
        f.write(bytes(make256))
    for name in ("sun", "spectrum", "colors256"):
        bmp = os.path.join(data, name + ".bmp") if name != "colors256" else "colors256.bmp"
        xpm = name + ".xpm"
        xpmtool("convert", bmp, xpm)
        want_w, want_h, want = pixels_of_dump(json.loads(xpmtool("dump", xpm)))
        if name != "colors256":
            # The samples' own account of their colors, independent of the tool.
            with open(os.path.join(data, name + ".dump.json")) as f:
                check(pixels_of_dump(json.load(f)) == (want_w, want_h, want),
                      "%s: xpmtool's colors differ from the sample's" % xpm)
        check(magick_pixels(xpm) == want, "%s: ImageMagick reads other colors" % xpm)
        check(pixbuf_pixels(xpm) == (want_w, want_h, want), "%s: gdk-pixbuf reads other colors" % xpm)

    # XPM files written by ImageMagick: names it chooses (black, white, red,
    # gray50 agree with the module's table) and hexadecimal colors, one and
    # two characters per pixel.
    for name, count in (("im-few", 6), ("im-many", 150)):
        w, h = 16, 12
        colors = [(0, 0, 0), (255, 255, 255), (255, 0, 0), (127, 127, 127)]
        i = 0
        while len(colors) < count:
            c = ((i * 37 + 11) % 256, (i * 59 + 3) % 256, (i * 83 + 101) % 256)
            if c not in colors:
                colors.append(c)
            i += 1
        px = [colors[(x + y * w) % count] for y in range(h) for x in range(w)]
        with open(name + ".ppm", "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (w, h) + b"".join(bytes(c) for c in px))
        magick(name + ".ppm", name + ".xpm")
        got = pixels_of_dump(json.loads(xpmtool("dump", name + ".xpm")))
        check(got == (w, h, px), "%s.xpm from ImageMagick: xpmtool loads other colors" % name)
        # And on to BMP and PNG through xpmtool, read back by ImageMagick.
        for ending in ("bmp", "png"):
            xpmtool("convert", name + ".xpm", "%s-tool.%s" % (name, ending))
            check(magick_pixels("%s-tool.%s" % (name, ending)) == px,
                  "%s-tool.%s: ImageMagick reads other colors" % (name, ending))

    # BMP and PNG files written by ImageMagick, converted by xpmtool.
    w, h = 7, 5
    px = [((x * 36) % 256, (y * 60) % 256, (x * y * 9) % 256) for y in range(h) for x in range(w)]
    with open("rgb.ppm", "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (w, h) + b"".join(bytes(c) for c in px))
    for target in ("BMP3:im3.bmp", "im.bmp", "PNG24:im24.png", "PNG8:im8.png", "im-gray.png"):
        args = ["rgb.ppm"] + (["-colorspace", "Gray"] if "gray" in target else []) + [target]
        magick(*args)
        path = target.split(":")[-1]
        want = magick_pixels(path)
        xpmtool("convert", path, path + ".xpm")
        got = pixels_of_dump(json.loads(xpmtool("dump", path + ".xpm")))
        check(got == (w, h, want), "%s from ImageMagick: xpmtool gives other colors" % path)
        # Between BMP and PNG xpmtool needs no module; the pixels stay.
        other = path + (".png" if path.endswith(".bmp") else ".bmp")
        xpmtool("convert", path, other)
        check(magick_pixels(other) == want, "%s: ImageMagick reads other colors" % other)

    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
