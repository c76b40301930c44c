#!/usr/bin/python3
"""Where this loader's pictures differ from gdk-pixbuf's own XPM loader.

Loads every XPM file under the given folders with each loader (each in a
process of its own, whose loader cache lists only that loader) and compares
the pixels. Each color whose pixels differ is put down to the way its file
gives it: a color name (a numbered variant such as yellow1 apart), "#RGB"
digits, a "none" not written "None", other hexadecimal forms; files of more
than 256 colors, and files only one loader reads, are counted apart.

    pixbuf_survey.py --loader LOADER.so --module libxpmfilter.so --peer PEER.so
                     [--show N] FOLDER...

Needs python3-gi and gir1.2-gdkpixbuf-2.0 (the system's python3).
"""
import argparse
import collections
import os
import pickle
import re
import subprocess
import sys
import tempfile

QUERY = subprocess.run(["pkg-config", "--variable=gdk_pixbuf_query_loaders", "gdk-pixbuf-2.0"],
                       stdout=subprocess.PIPE, universal_newlines=True).stdout.strip()


def child(out, files):
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf, GLib
    results = {}
    for f in files:
        try:
            p = GdkPixbuf.Pixbuf.new_from_file(f)
        except GLib.Error as e:
            results[f] = ("error", e.message)
            continue
        n = p.get_n_channels()
        w, h, stride = p.get_width(), p.get_height(), p.get_rowstride()
        data = p.get_pixels()
        rows = [data[y * stride:y * stride + w * n] for y in range(h)]
        # Every pixel as RGBA, so that RGB and RGBA results compare; all
        # fully transparent pixels alike, whatever color they carry.
        pixels = []
        for row in rows:
            for x in range(w):
                px = bytes(row[x * n:x * n + n]) + (b"" if n == 4 else b"\xff")
                pixels.append(b"\0\0\0\0" if px[3] == 0 else px)
        results[f] = ("ok", w, h, pixels)
    with open(out, "wb") as fh:
        pickle.dump(results, fh)


def strings(text):
    """The double-quoted strings of an XPM file, comments outside them removed."""
    out, i, n = [], 0, len(text)
    while i < n:
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            i = n if end < 0 else end + 2
        elif text[i] == '"':
            end = text.find('"', i + 1)
            if end < 0:
                break
            out.append(text[i + 1:end])
            i = end + 1
        else:
            i += 1
    return out


KEY_TYPES = {"c", "m", "g", "g4", "s"}


def read_text(path):
    try:
        return open(path, "rb").read().decode("latin-1")
    except OSError:
        return ""


def color_table(path):
    """(number of colors, {key: the color given for the display}, keys by pixel) or None."""
    text = read_text(path)
    s = strings(text)
    if not s:
        return None
    values = s[0].split()
    try:
        w, h, ncolors, cpp = (int(v) for v in values[:4])
    except ValueError:
        return None
    if cpp < 1 or len(s) < 1 + ncolors + h:
        return None
    colors = {}
    for line in s[1:1 + ncolors]:
        key, rest = line[:cpp], line[cpp:].split()
        pairs, current = {}, None
        for token in rest:
            if token in KEY_TYPES and (current is None or pairs.get(current)):
                current = token
                pairs[current] = []
            elif current is not None:
                pairs[current].append(token)
        color = " ".join(pairs.get("c") or pairs.get("m") or pairs.get("g") or pairs.get("g4") or [])
        colors[key] = color
    keys = []
    for row in s[1 + ncolors:1 + ncolors + h]:
        keys.extend(row[x * cpp:(x + 1) * cpp] for x in range(w))
    return ncolors, colors, keys


def kind_of(color):
    if color == "None":
        return "None"
    if color.lower() == "none":
        return '"none" written otherwise than "None"'
    if color.startswith("#"):
        digits = len(color) - 1
        if digits == 3:
            return "#RGB (one digit a channel)"
        return "#%d hexadecimal digits" % digits
    if re.search(r"[0-9]$", color):
        return "color name, numbered variant (yellow1, gray50, ...)"
    return "color name"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--loader", required=True)
    ap.add_argument("--module", required=True)
    ap.add_argument("--peer", required=True)
    ap.add_argument("--show", type=int, default=8, help="example names per kind")
    ap.add_argument("folders", nargs="+")
    args = ap.parse_args()

    files = []
    for folder in args.folders:
        for dirpath, _, names in os.walk(folder):
            files += [os.path.join(dirpath, n) for n in names if n.lower().endswith(".xpm")]
    files.sort()
    # Links to the same file count once.
    seen, unique = set(), []
    for f in files:
        real = os.path.realpath(f)
        if real not in seen and os.path.isfile(real):
            seen.add(real)
            unique.append(f)
    files = unique
    work = tempfile.mkdtemp(prefix="pixbuf_survey-")
    results = {}
    for name, loader in (("ours", args.loader), ("peer", args.peer)):
        cache = os.path.join(work, name + ".cache")
        with open(cache, "w") as fh:
            subprocess.run([QUERY, loader], stdout=fh, check=True)
        env = dict(os.environ, GDK_PIXBUF_MODULE_FILE=cache, XPMFILTER_PIXBUF_MODULE=args.module)
        out = os.path.join(work, name + ".pickle")
        listing = os.path.join(work, "files")
        with open(listing, "w") as fh:
            fh.write("\n".join(files))
        subprocess.run([sys.executable, __file__, "--child-run", out, listing], env=env, check=True)
        with open(out, "rb") as fh:
            results[name] = pickle.load(fh)
    for f in os.listdir(work):
        os.unlink(os.path.join(work, f))
    os.rmdir(work)

    same = 0
    only = {"ours": [], "peer": []}
    neither = []
    differ_files = collections.defaultdict(set)
    differ_colors = collections.Counter()
    examples = collections.defaultdict(list)
    many_colors = []
    no_comma = []
    unexplained = []
    for f in files:
        a, b = results["ours"][f], results["peer"][f]
        if a[0] != "ok" or b[0] != "ok":
            table = color_table(f)
            if a[0] == "ok":
                only["ours"].append((f, b[1]))
            elif b[0] == "ok" and table is not None and table[0] > 256:
                many_colors.append(f)
            elif b[0] == "ok" and re.search(r'"[ \t]*\r?\n[ \t]*"', read_text(f)):
                no_comma.append(f)
            elif b[0] == "ok":
                only["peer"].append((f, a[1]))
            else:
                neither.append(f)
            continue
        if a[1:3] == b[1:3] and a[3] == b[3]:
            same += 1
            continue
        table = color_table(f)
        if table is None or a[1:3] != b[1:3]:
            unexplained.append(f)
            continue
        ncolors, colors, keys = table
        kinds = set()
        for key in sorted({keys[i] for i in range(len(keys)) if a[3][i] != b[3][i]}):
            color = colors.get(key, "")
            kind = kind_of(color)
            kinds.add(kind)
            differ_colors[kind] += 1
            if len(examples[kind]) < args.show and color not in examples[kind]:
                examples[kind].append(color)
        for kind in kinds:
            differ_files[kind].add(f)
        if not kinds:
            unexplained.append(f)

    total = len(files)
    print("%d XPM files: %d with the same pixels from both loaders, %d with different pixels,"
          % (total, same, sum(1 for f in files if f in set().union(*differ_files.values()))
             if differ_files else 0))
    print("refused by this loader: %d of more than 256 colors in the palette form, %d with two"
          " strings without a comma between them; %d read by this loader only, %d otherwise by"
          " gdk-pixbuf's only, %d by neither, %d other differences"
          % (len(many_colors), len(no_comma), len(only["ours"]), len(only["peer"]), len(neither),
             len(unexplained)))
    print()
    print("| colors given as | files | colors | examples |")
    print("|---|---:|---:|---|")
    for kind in sorted(differ_files, key=lambda k: -len(differ_files[k])):
        print("| %s | %d | %d | %s |" % (kind, len(differ_files[kind]), differ_colors[kind],
                                         ", ".join("`%s`" % e for e in examples[kind])))
    for name, title in (("ours", "read by this loader only"), ("peer", "read by gdk-pixbuf's only")):
        if only[name]:
            print("\n%s:" % title)
            for f, why in only[name][:args.show]:
                print("  %s: %s" % (f, why))
    for title, group in (("more than 256 colors, refused by this loader", many_colors),
                         ("strings without a comma between them, refused by this loader", no_comma), ("other differences", unexplained),
                         ("read by neither", neither)):
        if group:
            print("\n%s: %s" % (title, ", ".join(group[:args.show])))
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--child-run":
        with open(sys.argv[3]) as fh:
            child(sys.argv[2], [line for line in fh.read().split("\n") if line])
        sys.exit(0)
    sys.exit(main())
