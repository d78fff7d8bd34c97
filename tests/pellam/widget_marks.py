#!/usr/bin/python3
"""Measures shots of the overlays alone (a 320 by 180 window, black ground).

  widget_marks.py opacity FILE   the bars' opacity: the slider's played part
                                 (pure blue when opaque) in the bottom band
  widget_marks.py bullets FILE   one line per text row in the top half:
                                 "top bottom left right" of its bright pixels
  widget_marks.py line FILE      the share of the bottom row in the played
                                 colour of the locked overlay's position line
  widget_marks.py middle FILE    bright pixels in the drag indicator's box
                                 (160 by 120 at the centre)
  widget_marks.py pixel FILE X Y the colour there: "R G B"
"""
import sys

from PIL import Image


def opacity(im):
    w, h = im.size
    best = 0
    for y in range(h - 50, h):
        for x in range(w):
            r, g, b = im.getpixel((x, y))
            if b > r + 40 and b > g + 40:
                best = max(best, b)
    return best / 255.0


def bullets(im):
    w, h = im.size
    bright = lambda x, y: min(im.getpixel((x, y))) > 120
    rows = [y for y in range(h // 2) if any(bright(x, y) for x in range(w))]
    bands = []
    for y in rows:
        if bands and y == bands[-1][1] + 1:
            bands[-1][1] = y
        else:
            bands.append([y, y])
    out = []
    for top, bottom in bands:
        cols = [x for x in range(w) if any(bright(x, y) for y in range(top, bottom + 1))]
        out.append("%d %d %d %d" % (top, bottom, min(cols), max(cols)))
    return out


def line(im):
    w, h = im.size
    played = [x for x in range(w) if im.getpixel((x, h - 1))[2] - im.getpixel((x, h - 1))[0] > 60]
    return len(played) / w


def middle(im):
    w, h = im.size
    box = [(x, y) for x in range(w // 2 - 80, w // 2 + 80) for y in range(h // 2 - 60, h // 2 + 60)]
    return sum(1 for p in box if min(im.getpixel(p)) > 120)


def main():
    what, path = sys.argv[1], sys.argv[2]
    im = Image.open(path).convert("RGB")
    if what == "opacity":
        print("%.4f" % opacity(im))
    elif what == "bullets":
        for band in bullets(im):
            print(band)
    elif what == "middle":
        print(middle(im))
    elif what == "pixel":
        print("%d %d %d" % im.getpixel((int(sys.argv[3]), int(sys.argv[4]))))
    elif what == "line":
        print("%.4f" % line(im))
    else:
        sys.exit("unknown measure " + what)


main()
