#!/usr/bin/python3
"""Writes the seeds of the codec target into fuzz/corpus/codecs/: the first
strip of small files made by ImageMagick and libtiff's tiffcp, behind the
target's 5-byte header (see fuzz_codecs.cpp)."""
import os
import random
import shutil
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, 'corpus', 'codecs')


def first_strip(path):
    """Stored bytes of strip 0 and the JPEGTables value of a TIFF file."""
    data = open(path, 'rb').read()
    e = '<' if data[:2] == b'II' else '>'
    ifd = struct.unpack(e + 'I', data[4:8])[0]
    n = struct.unpack(e + 'H', data[ifd:ifd + 2])[0]
    tags = {}
    sizes = {1: 1, 2: 1, 3: 2, 4: 4, 7: 1}
    for i in range(n):
        tag, typ, count, value = struct.unpack(e + 'HHI4s', data[ifd + 2 + 12 * i:ifd + 14 + 12 * i])
        size = sizes.get(typ, 4) * count
        raw = value if size <= 4 else data[struct.unpack(e + 'I', value)[0]:][:size]
        if typ == 3:
            tags[tag] = list(struct.unpack(e + 'H' * count, raw[:2 * count]))
        elif typ == 4:
            tags[tag] = list(struct.unpack(e + 'I' * count, raw[:4 * count]))
        else:
            tags[tag] = raw[:size]
    off, count = tags[273][0], tags[279][0]
    return data[off:off + count], bytes(tags.get(347, b''))


def header(codec, width, rows, flags):
    return bytes([codec, (width - 1) & 0xFF, (width - 1) >> 8, rows, flags])


def main():
    shutil.rmtree(OUT, ignore_errors=True)
    os.makedirs(OUT)
    tmp = tempfile.mkdtemp()

    def sh(cmd):
        subprocess.run(cmd, shell=True, check=True, cwd=tmp)

    sh('convert -seed 3 -size 61x20 plasma:fractal -depth 8 -type TrueColor rgb.tif')
    sh('convert -seed 3 -size 61x20 plasma:fractal -depth 16 -type Grayscale g16.tif')
    sh('convert -seed 3 -size 61x20 plasma:fractal -type Grayscale -threshold 50% -depth 1 b.tif')
    seeds = {}
    for name, opts, flags in [('g3_1d', '-c g3:1d', 0), ('g3_2d', '-c g3:2d', 1), ('g4', '-c g4', 2),
                              ('g4_lsb', '-c g4 -f lsb2msb', 2 | 4), ('g3_2d_fill', '-c g3:2d:fill', 1)]:
        sh('tiffcp %s b.tif %s.tif' % (opts, name))
        seeds[name] = header(0, 61, 20, flags) + first_strip(os.path.join(tmp, name + '.tif'))[0]
    sh('tiffcp -c zip:2 -r 20 rgb.tif zip_rgb.tif')
    seeds['zip_rgb_pred'] = header(1, 61, 20, 1 | (2 << 3)) + first_strip(os.path.join(tmp, 'zip_rgb.tif'))[0]
    sh('tiffcp -B -c zip:2 -r 20 g16.tif zip_g16.tif')
    seeds['zip_g16_be_pred'] = header(1, 61, 20, 1 | 2 | 4) + first_strip(os.path.join(tmp, 'zip_g16.tif'))[0]
    for name, opts, flags in [('jpeg_ycbcr', '-c jpeg -r 16', 3), ('jpeg_rgb', '-c jpeg:r -r 16', 1)]:
        sh('tiffcp %s rgb.tif %s.tif' % (opts, name))
        strip, tables = first_strip(os.path.join(tmp, name + '.tif'))
        seeds[name] = header(2, 61, 16, flags) + struct.pack('<H', len(tables)) + tables + strip
    r = random.Random(5)
    seeds['ycbcr_22'] = header(3, 13, 6, 1 | (1 << 2)) + bytes(r.randrange(256) for _ in range(7 * 3 * 6))
    seeds['ycbcr_41_studio'] = header(3, 13, 3, 2 | 16) + bytes(r.randrange(256) for _ in range(4 * 3 * 6))
    seeds['twelve'] = header(4, 9, 3, 0) + bytes(r.randrange(256) for _ in range(41))
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), 'wb') as f:
            f.write(data)
    shutil.rmtree(tmp)


if __name__ == '__main__':
    main()
