#!/usr/bin/python3
"""Reads window shots of the runner and prints one line per shot.

  decode_shots.py numbers W H SHOT.png...   the frame number each shot shows
      (the clip's top row of W/16 blocks, 16 high, a bit each, lowest bit
      left)
  decode_shots.py quadrants W H SHOT.png... the mean luma of the top-left,
      top-right, bottom-left and bottom-right quarter of the picture
  decode_shots.py line W H SHOT.png...      the frame number and the count of
      bright pixels in the subtitle line's band: the middle half of the
      window's width, from 86 to 54 pixels above its bottom edge, below the
      picture

W and H are the clip's size; the picture is fitted into the window keeping
its aspect, centred, as the runner's video surface places it.
"""
import sys

from PIL import Image


def picture_rect(image, width, height):
    scale = min(image.width / width, image.height / height)
    w, h = width * scale, height * scale
    return (image.width - w) / 2, (image.height - h) / 2, w, h


def luma(pixel):
    r, g, b = pixel[:3]
    return 0.299 * r + 0.587 * g + 0.114 * b


def number(image, width, height):
    x0, y0, w, h = picture_rect(image, width, height)
    blocks = width // 16
    value = 0
    for i in range(blocks):
        x = x0 + (i + 0.5) * w / blocks
        y = y0 + min(8, height / 2) * h / height
        if luma(image.getpixel((int(x), int(y)))) > 128:
            value |= 1 << i
    return value


def quadrants(image, width, height):
    x0, y0, w, h = picture_rect(image, width, height)
    out = []
    for qy in (0, 1):
        for qx in (0, 1):
            total, count = 0.0, 0
            for sy in range(4):
                for sx in range(4):
                    x = x0 + (qx + (sx + 0.5) / 4) * w / 2
                    y = y0 + (qy + (sy + 0.5) / 4) * h / 2
                    total += luma(image.getpixel((int(x), int(y))))
                    count += 1
            out.append(round(total / count))
    return out


def line(image, width, height):
    _, y0, _, h = picture_rect(image, width, height)
    top = max(int(y0 + h) + 1, image.height - 86)
    bright = 0
    for y in range(top, image.height - 54):
        for x in range(image.width // 4, image.width * 3 // 4):
            if luma(image.getpixel((x, y))) > 200:
                bright += 1
    return bright


def main():
    mode, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    for path in sys.argv[4:]:
        image = Image.open(path).convert("RGB")
        if mode == "numbers":
            print(number(image, width, height))
        elif mode == "line":
            print(number(image, width, height), line(image, width, height))
        else:
            print(" ".join(str(v) for v in quadrants(image, width, height)))


if __name__ == "__main__":
    main()
