#!/usr/bin/python3
"""Makes the sample TIFF files in samples/ from synthetic content.

Run with the system Python (Pillow and numpy from Debian's python3-pil and
python3-numpy):  /usr/bin/python3 scripts/make-samples.py
The output is deterministic, so the committed files can be remade at will.

With --screens PATH/TO/karuvis it also records what the viewer shows for
each sample, headless, as samples/screens/NAME-mMODE.png.
"""
import os
import subprocess
import sys

import numpy as np
from PIL import Image, ImageDraw

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "samples")


def sunset():
    """800 x 600 RGB, LZW: sky gradient, sun, sea with a reflection."""
    w, h, horizon = 800, 600, 380
    img = np.zeros((h, w, 3), dtype=np.float64)
    top = np.array([40, 20, 90.0])       # violet
    mid = np.array([240, 110, 50.0])     # orange
    low = np.array([255, 210, 120.0])    # yellow glow at the horizon
    for y in range(horizon):
        t = y / (horizon - 1)
        c = top + (mid - top) * min(1.0, t * 1.4) if t < 0.72 else mid + (low - mid) * ((t - 0.72) / 0.28)
        img[y, :, :] = c
    yy, xx = np.mgrid[0:h, 0:w]
    sun = (xx - 400) ** 2 + (yy - 330) ** 2 < 70 ** 2
    img[sun & (yy < horizon)] = [255, 240, 180]
    for y in range(horizon, h):
        t = (y - horizon) / (h - horizon - 1)
        img[y, :, :] = np.array([30, 40, 110.0]) * (1 - t) + np.array([10, 15, 50.0]) * t
        # the sun's reflection: broken bands that narrow towards the horizon
        half = int(20 + 80 * t)
        if (y // 6) % 2 == 0:
            img[y, 400 - half:400 + half, :] = [240, 150, 80]
    Image.fromarray(img.round().astype(np.uint8), "RGB").save(
        os.path.join(OUT, "sunset.tif"), compression="tiff_lzw", dpi=(72, 72))


def palette():
    """320 x 240, 8-bit palette, PackBits: colour bands and discs."""
    w, h = 320, 240
    im = Image.new("P", (w, h), 0)
    pal = []
    for i in range(256):
        hue = i / 256.0 * 6
        k = int(hue)
        f = hue - k
        r, g, b = [(1, f, 0), (1 - f, 1, 0), (0, 1, f), (0, 1 - f, 1), (f, 0, 1), (1, 0, 1 - f)][k % 6]
        pal += [int(r * 255), int(g * 255), int(b * 255)]
    im.putpalette(pal)
    d = ImageDraw.Draw(im)
    for x in range(w):
        d.line([(x, 0), (x, h // 2)], fill=x * 256 // w)
    for i, (cx, cy, rad) in enumerate([(60, 180, 45), (160, 170, 55), (260, 185, 40)]):
        d.ellipse([cx - rad, cy - rad, cx + rad, cy + rad], fill=(i * 85 + 30) % 256)
    im.save(os.path.join(OUT, "palette.tif"), compression="packbits", dpi=(96, 96))


def fax():
    """1728 x 1100 bilevel, CCITT 1-D (Modified Huffman), fax resolution 204 x 98 dpi."""
    w, h = 1728, 1100
    # Drawn in grey levels, stored WhiteIsZero as faxes are.
    ink, paper = 0, 255
    im = Image.new("L", (w, h), paper)
    d = ImageDraw.Draw(im)
    d.rectangle([100, 60, w - 100, 200], outline=ink, width=6)
    for i in range(28):
        y = 260 + i * 28
        length = 300 + (i * 397) % 1200
        d.rectangle([140, y, 140 + length, y + 12], fill=ink)
    d.ellipse([1300, 700, 1600, 1000], outline=ink, width=10)
    d.line([(1300, 850), (1600, 850)], fill=ink, width=8)
    im.convert("1").save(os.path.join(OUT, "fax.tif"), compression="tiff_ccitt", dpi=(204, 98), tiffinfo={262: 0})


def grey():
    """256 x 192, 8-bit grey, uncompressed: a radial ramp and a step wedge."""
    w, h = 256, 192
    yy, xx = np.mgrid[0:h, 0:w]
    r = np.sqrt((xx - 128.0) ** 2 + (yy - 80.0) ** 2)
    a = np.clip(255 - r * 2.2, 0, 255)
    a[150:, :] = (xx[150:, :] // 16) * 17
    Image.fromarray(a.round().astype(np.uint8), "L").save(os.path.join(OUT, "grey.tif"), dpi=(72, 72))


SCREENS = [("sunset", 1), ("sunset", 0), ("palette", 1), ("fax", 1), ("grey", 0)]


def screens(karuvis):
    out = os.path.join(OUT, "screens")
    os.makedirs(out, exist_ok=True)
    env = dict(os.environ)
    env.pop("KARUVIS_KEYS", None)
    for name, mode in SCREENS:
        png = os.path.join(out, "%s-m%d.png" % (name, mode))
        env["KARUVIS_VIDEO"] = "png:" + png
        subprocess.run([karuvis, "-m%d" % mode, os.path.join(OUT, name + ".tif")], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        print(os.path.relpath(png, os.path.join(OUT, "..")))


def main():
    os.makedirs(OUT, exist_ok=True)
    for make in (sunset, palette, fax, grey):
        make()
    for name in sorted(os.listdir(OUT)):
        if name.endswith(".tif"):
            print(name, os.path.getsize(os.path.join(OUT, name)))
    if len(sys.argv) == 3 and sys.argv[1] == "--screens":
        screens(os.path.abspath(sys.argv[2]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
