#!/usr/bin/python3
"""Where this loader's pictures differ from gdk-pixbuf's own XPM loader.

Loads every XPM file under the given folders with each loader (each in a
process of its own, whose loader cache lists only that loader) and compares
the pixels, for each of the rules this loader can read by (the module's own
and the X11 rules, chosen with XPMFILTER_RULES). Each file whose pixels
differ is put down to the way it gives the colors that differ: a color name
(a numbered variant such as yellow1, a name of several words), "#RGB"
digits, a "none" not written "None", other hexadecimal forms; files with a
quoted string inside a comment (gdk-pixbuf reads it as a row), files of more
than 256 colors, and files only one loader reads, are counted apart.

    pixbuf_survey.py --loader LOADER.so --peer PEER.so [--rules module|x11|both]
                     [--xpmtool XPMTOOL] [--show N] FOLDER...

With --xpmtool, also `xpmtool --rules x11 convert FILE OUT.png` for every
file, the PNG read back through gdk-pixbuf and compared in the same way.

The loader opens the module build beside it (the build tree) or of its
install. Needs python3-gi and gir1.2-gdkpixbuf-2.0 (the system's python3).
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
    if " " in color.strip():
        return "color name of several words (light grey, navy blue, ...)"
    if re.search(r"[0-9]$", color):
        return "color name, numbered variant (yellow1, gray50, ...)"
    return "color name"


def string_in_comment(text):
    """True when a comment outside the strings holds a double quote."""
    i, n = 0, len(text)
    while i < n:
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            body = text[i + 2:n if end < 0 else end]
            if '"' in body:
                return True
            i = n if end < 0 else end + 2
        elif text[i] == '"':
            end = text.find('"', i + 1)
            if end < 0:
                break
            i = end + 1
        else:
            i += 1
    return False


def load_all(name, loader, files, work, rules=None):
    """{file: result} of one loader, in a process of its own."""
    cache = os.path.join(work, name + ".cache")
    with open(cache, "w") as fh:
        subprocess.run([QUERY, loader], stdout=fh, check=True)
    env = dict(os.environ, GDK_PIXBUF_MODULE_FILE=cache)
    env.pop("XPMFILTER_PIXBUF_MODULE", None)
    if rules is not None:
        env["XPMFILTER_RULES"] = rules
    out = os.path.join(work, name + ".pickle")
    listing = os.path.join(work, "files")
    with open(listing, "w") as fh:
        fh.write("\n".join(files))
    subprocess.run([sys.executable, __file__, "--child-run", out, listing], env=env, check=True)
    with open(out, "rb") as fh:
        return pickle.load(fh)


def convert_all(xpmtool, files, work):
    """{file: result} of `xpmtool --rules x11 convert FILE PNG`, the PNG read by gdk-pixbuf."""
    pngs = {}
    for i, f in enumerate(files):
        png = os.path.join(work, "%d.png" % i)
        done = subprocess.run([xpmtool, "convert", "--rules", "x11", f, png],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        pngs[f] = png if done.returncode == 0 else None
    listing = os.path.join(work, "pngs")
    with open(listing, "w") as fh:
        fh.write("\n".join(p for p in pngs.values() if p))
    out = os.path.join(work, "pngs.pickle")
    subprocess.run([sys.executable, __file__, "--child-run", out, listing], check=True)
    with open(out, "rb") as fh:
        loaded = pickle.load(fh)
    for png in pngs.values():
        if png:
            os.unlink(png)
    return {f: loaded[p] if p else ("error", "xpmtool refused it") for f, p in pngs.items()}


def report(rules, files, ours, peer, show, title=None):
    same = 0
    only_ours, refused, neither = [], collections.defaultdict(list), []
    differ_files = collections.defaultdict(set)
    differ_colors = collections.Counter()
    examples = collections.defaultdict(list)
    unexplained = []
    for f in files:
        a, b = ours[f], peer[f]
        if a[0] != "ok" or b[0] != "ok":
            if a[0] == "ok":
                only_ours.append((f, b[1]))
            elif b[0] == "ok":
                table = color_table(f)
                if table is not None and table[0] > 256:
                    why = "more than 256 colors in the palette form"
                elif re.search(r'"[ \t]*\r?\n[ \t]*"', read_text(f)):
                    why = "strings without a comma between them"
                else:
                    why = a[1]
                refused[why].append(f)
            else:
                neither.append(f)
            continue
        if a[1:3] == b[1:3] and a[3] == b[3]:
            same += 1
            continue
        if string_in_comment(read_text(f)):
            kind = "a quoted string inside a comment (gdk-pixbuf reads it as a row)"
            differ_files[kind].add(f)
            continue
        table = color_table(f)
        if table is None or a[1:3] != b[1:3]:
            unexplained.append(f)
            continue
        ncolors, colors, keys = table
        kinds = set()
        for key in sorted({keys[i] for i in range(min(len(keys), len(a[3]))) if a[3][i] != b[3][i]}):
            color = colors.get(key, "")
            kind = kind_of(color)
            kinds.add(kind)
            differ_colors[kind] += 1
            if len(examples[kind]) < show and color not in examples[kind]:
                examples[kind].append(color)
        for kind in kinds:
            differ_files[kind].add(f)
        if not kinds:
            unexplained.append(f)

    differing = set().union(*differ_files.values()) if differ_files else set()
    print("## " + (title or "%s rules" % ("The module's own" if rules == "module" else "The X11")))
    print()
    print("%d XPM files: %d with the same pixels from both loaders, %d with different pixels,"
          " %d refused by this loader only, %d read by this loader only, %d by neither,"
          " %d other differences"
          % (len(files), same, len(differing), sum(len(v) for v in refused.values()),
             len(only_ours), len(neither), len(unexplained)))
    print()
    if differ_files:
        print("| differs where the file gives | files | colors | examples |")
        print("|---|---:|---:|---|")
        for kind in sorted(differ_files, key=lambda k: -len(differ_files[k])):
            print("| %s | %d | %d | %s |" % (kind, len(differ_files[kind]), differ_colors[kind],
                                             ", ".join("`%s`" % e for e in examples[kind])))
        print()
    for why, group in sorted(refused.items(), key=lambda kv: -len(kv[1])):
        print("refused by this loader only, %s: %d (%s)" % (why, len(group),
                                                         ", ".join(group[:show])))
    if only_ours:
        print("read by this loader only: %d" % len(only_ours))
        for f, why in only_ours[:show]:
            print("  %s: %s" % (f, why))
    for title, group in (("other differences", unexplained), ("read by neither", neither)):
        if group:
            print("%s: %d (%s)" % (title, len(group), ", ".join(group[:show])))
    print()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--loader", required=True)
    ap.add_argument("--peer", required=True)
    ap.add_argument("--rules", choices=("module", "x11", "both"), default="both")
    ap.add_argument("--xpmtool", help="also compare xpmtool --rules x11 convert's PNG files")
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
    try:
        peer = load_all("peer", args.peer, files, work)
        for rules in (("module", "x11") if args.rules == "both" else (args.rules,)):
            ours = load_all("ours-" + rules, args.loader, files, work, rules)
            report(rules, files, ours, peer, args.show)
        if args.xpmtool:
            report("x11", files, convert_all(args.xpmtool, files, work), peer, args.show,
                   "xpmtool --rules x11 convert to PNG")
    finally:
        for f in os.listdir(work):
            os.unlink(os.path.join(work, f))
        os.rmdir(work)
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--child-run":
        with open(sys.argv[3]) as fh:
            child(sys.argv[2], [line for line in fh.read().split("\n") if line])
        sys.exit(0)
    sys.exit(main())
