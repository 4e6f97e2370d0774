#!/usr/bin/python3
"""Quality and speed of the two-pass palette reduction on large photo-like images.

For each picture: the colour error (RMS over the 640 x 480 screen, 0..255
scale, against the picture scaled to the screen with ImageMagick's -resize)
of display mode 1, of display mode 2, and of
`convert FILE -resize 640x480 -dither FloydSteinberg -colors 16`, and the
whole-process time of mode 2 against that command (best of a few runs).

Pictures whose colours give more than 1048 target colours at the default V
end with the "too many colours" message; for those a configuration file with
a smaller V (fewer targets) is written next to the picture and the V is shown.

usage: bench/bench_reduce.py [BUILD_DIR] [WORK_DIR]
"""
import os
import subprocess
import sys
import tempfile
import time

from PIL import Image

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(ROOT, "build")
WORK = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else tempfile.mkdtemp(prefix="bench_reduce_")
EXE = os.path.join(BUILD, "karuvis")
# The real ImageMagick binary, so that the timing is the command's own.
CONVERT = "/usr/bin/convert" if os.path.exists("/usr/bin/convert") else "convert"
SIZE = "2400x1800"
RUNS = 3

# name -> ImageMagick arguments that draw a photo-like picture (4:3, fills the screen)
PICTURES = {
    "clouds": ["-size", SIZE, "-seed", "11", "plasma:fractal", "-blur", "0x8",
               "-attenuate", "0.25", "+noise", "Gaussian"],
    "portrait": ["-size", SIZE, "gradient:#1c2a48-#b89a70",
                 "-fill", "#d9a383", "-draw", "ellipse 1200,950 430,560 0,360",
                 "-fill", "#3a2418", "-draw", "ellipse 1200,520 470,260 180,360",
                 "-fill", "#a0242c", "-draw", "ellipse 1200,1240 120,45 0,360",
                 "-fill", "#f4f0e8", "-draw", "ellipse 1050,900 55,30 0,360",
                 "-fill", "#f4f0e8", "-draw", "ellipse 1350,900 55,30 0,360",
                 "-blur", "0x12", "-attenuate", "0.4", "+noise", "Gaussian"],
    "landscape": ["-size", "2400x900", "gradient:#3d7cc9-#dfeaf5",
                  "(", "-size", "2400x900", "-seed", "5", "plasma:#2f6a22-#9bb848", "-blur", "0x3", ")",
                  "-append", "-fill", "#fff2b0", "-draw", "circle 1800,300 1800,420",
                  "-fill", "#6b5a4a", "-draw", "polygon 0,1000 700,620 1300,1050 2400,700 2400,1100 0,1100",
                  "-attenuate", "0.3", "+noise", "Gaussian"],
    "noisy": ["-size", SIZE, "-seed", "3", "plasma:fractal", "-blur", "0x2",
              "-attenuate", "1.5", "+noise", "Gaussian"],
    "grainy": ["-size", SIZE, "-seed", "3", "plasma:fractal", "-attenuate", "2.5", "+noise", "Gaussian"],
}


def run(args, env=None, cwd=None):
    t0 = time.perf_counter()
    p = subprocess.run(args, env=env, cwd=cwd, capture_output=True)
    return p, time.perf_counter() - t0


def rms(a_path, b_path):
    a = Image.open(a_path).convert("RGB")
    b = Image.open(b_path).convert("RGB")
    assert a.size == b.size, (a.size, b.size)
    total = 0
    for pa, pb in zip(a.getdata(), b.getdata()):
        total += (pa[0] - pb[0]) ** 2 + (pa[1] - pb[1]) ** 2 + (pa[2] - pb[2]) ** 2
    return (total / (3 * a.size[0] * a.size[1])) ** 0.5


def show(tif, mode, png):
    env = dict(os.environ, KARUVIS_VIDEO="png:" + png, KARUVIS_CHARSET="utf-8")
    env.pop("KARUVIS_KEYS", None)
    return run([EXE, "-m%d" % mode, os.path.basename(tif)], env=env, cwd=os.path.dirname(tif))


def main():
    os.makedirs(WORK, exist_ok=True)
    rows = []
    for name, draw in PICTURES.items():
        tif = os.path.join(WORK, name + ".tif")
        if not os.path.exists(tif):
            subprocess.run([CONVERT] + draw + ["-alpha", "off", "-depth", "8", "-type", "TrueColor",
                                               "-compress", "none", tif], check=True)
        ref = os.path.join(WORK, name + "-ref.png")
        subprocess.run([CONVERT, tif, "-resize", "640x480", ref], check=True)
        cfg = os.path.join(WORK, name + ".cfg")
        if os.path.exists(cfg):
            os.remove(cfg)
        v_used = "5000 (default)"
        m2 = os.path.join(WORK, name + "-m2.png")
        for v in (None, 2000, 1000, 500, 250):
            if v is not None:
                with open(cfg, "w") as f:
                    f.write("; fewer target colours for a noisy picture\nV%d\n" % v)
                v_used = str(v)
            p, _ = show(tif, 2, m2)
            if "このデータはパスなの" not in p.stdout.decode("utf-8", "replace"):
                break
        m1 = os.path.join(WORK, name + "-m1.png")
        show(tif, 1, m1)
        cv = os.path.join(WORK, name + "-convert.png")
        t_m2 = min(show(tif, 2, m2)[1] for _ in range(RUNS))
        t_cv = min(run([CONVERT, tif, "-resize", "640x480", "-dither", "FloydSteinberg", "-colors", "16", cv])[1]
                   for _ in range(RUNS))
        rows.append((name, v_used, rms(m1, ref), rms(m2, ref), rms(cv, ref), t_m2, t_cv))
        print("%s done" % name, file=sys.stderr)

    print("| picture (2400 x 1800 unless noted) | V | RMS mode 1 | RMS mode 2 | RMS convert | time mode 2 | time convert | convert / mode 2 |")
    print("|---|---|---|---|---|---|---|---|")
    for name, v, e1, e2, ec, t2, tc in rows:
        print("| %s | %s | %.1f | %.1f | %.1f | %.3f s | %.3f s | %.1f x |" % (name, v, e1, e2, ec, t2, tc, tc / t2))
    print("\nwork files in %s" % WORK, file=sys.stderr)


if __name__ == "__main__":
    main()
