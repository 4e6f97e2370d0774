#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

TIFF seeds: one small file for each class and compression the viewer reads,
both byte orders, a prefixed header, several strips, planar images; plus the
small files of the peer corpus and samples/. Display seeds carry the two choice bytes of
the display entry in front (one copy per display mode). Config and writer
seeds are small programs in their languages.
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tiffgen import base, lzw, packbits_rows, tiff  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, '..', '..', 'shared', 'corpus', 'peer')
SAMPLES = os.path.join(HERE, '..', 'samples')
MAX_PEER = 16 * 1024
MAX_SAMPLE = 64 * 1024


def pixels(n, levels=256, seed=0):
    r = random.Random(seed)
    return bytes(r.randrange(levels) if r.random() < 0.2 else (i * 7 // 5) % levels for i in range(n))


def tiffs():
    out = {}
    w, h = 24, 10
    bilevel = pixels(((w + 7) // 8) * h, seed=1)
    out['bilevel_le'] = tiff(base(w, h, 1, 1, 0), [bilevel])
    out['bilevel_be_prefix'] = tiff(base(w, h, 1, 1, 1), [bilevel], big=True, prefix=128)
    out['bilevel_packbits'] = tiff(base(w, h, 1, 1, 0, 32773), [packbits_rows(bilevel, 3)])
    out['bilevel_lzw'] = tiff(base(w, h, 1, 1, 0, 5), [lzw(bilevel)])
    out['bilevel_strips'] = tiff(base(w, h, 1, 1, 0), [bilevel[:12], bilevel[12:24], bilevel[24:]],
                                 rows_per_strip=4)
    for bps in (2, 4, 8):
        g = pixels(((w * bps + 7) // 8) * h, seed=bps)
        out['grey%d' % bps] = tiff(base(w, h, bps, 1, 1), [g])
        out['grey%d_lzw_be' % bps] = tiff(base(w, h, bps, 1, 1, 5), [lzw(g)], big=True)
        cmap = {320: (3, [(i * 4099) & 0xFFFF for i in range(3 << bps)])}
        out['palette%d' % bps] = tiff(base(w, h, bps, 1, 3, 1, cmap), [g])
        out['palette%d_packbits' % bps] = tiff(base(w, h, bps, 1, 3, 32773, cmap),
                                               [packbits_rows(g, (w * bps + 7) // 8)])
    p1 = {320: (3, [0, 65535, 0, 65535, 65535, 0])}
    out['palette1'] = tiff(base(w, h, 1, 1, 3, 1, p1), [bilevel])
    rgb = pixels(w * h * 3, seed=5)
    out['rgb'] = tiff(base(w, h, 8, 3, 2), [rgb])
    out['rgb_be_strips'] = tiff(base(w, h, 8, 3, 2), [rgb[:w * 3 * 5], rgb[w * 3 * 5:]], big=True,
                                rows_per_strip=5, offsets_type=3, counts_type=3)
    out['rgb_lzw_pred'] = tiff(base(w, h, 8, 3, 2, 5, {317: (3, [2])}), [lzw(rgb)])
    out['rgb_packbits'] = tiff(base(w, h, 8, 3, 2, 32773), [packbits_rows(rgb, w * 3)])
    rgba = pixels(w * h * 4, seed=6)
    out['rgba_assoc'] = tiff(base(w, h, 8, 4, 2, 1, {338: (3, [1])}), [rgba])
    out['rgba_unassoc_lzw'] = tiff(base(w, h, 8, 4, 2, 5, {338: (3, [2])}), [lzw(rgba)])
    rgb4 = pixels(((w * 12 + 7) // 8) * h, seed=7)
    out['rgb4'] = tiff(base(w, h, 4, 3, 2), [rgb4])
    planar = pixels(w * h, seed=8)
    out['rgb_planar'] = tiff(base(w, h, 8, 3, 2, 1, {284: (3, [2])}), [planar, planar, planar],
                             rows_per_strip=h)
    out['grey_planar1'] = tiff(base(w, h, 8, 1, 1, 1, {284: (3, [2])}), [planar])
    cmyk = pixels(w * h * 4, seed=9)
    out['cmyk'] = tiff(base(w, h, 8, 4, 5), [cmyk])
    t16 = pixels(((w * 4 + 7) // 8) * h, seed=10)
    out['towns16'] = tiff(base(w, h, 4, 1, 1, 1, {266: (3, [2])}), [t16])
    # Towns 256: 8-bit grey at 75 dpi, NewSubfileType 0, its one strip at 512.
    ent = base(w, h, 8, 1, 1, 1, {254: (4, [0]), 282: (5, [(75, 1)]), 283: (5, [(75, 1)])})
    g8 = pixels(w * h, seed=11)
    t256 = bytearray(tiff(ent, [b'\0' * (512 - 8) + g8], strip_tags=False))
    ent[273] = (4, [512])
    ent[279] = (4, [len(g8)])
    out['towns256'] = tiff(ent, [b'\0' * (512 - 8) + g8], strip_tags=False)
    del t256
    t32 = pixels(w * h * 2, seed=12)
    out['towns32k'] = tiff(base(w, h, 16, 1, 1, 1, {281: (3, [0x7FFF])}), [t32])
    out['rgb16'] = tiff(base(w, h, 16, 3, 2), [pixels(w * h * 6, seed=13)])
    out['ycbcr'] = tiff(base(w, h, 8, 3, 6), [rgb])
    out['lab'] = tiff(base(w, h, 8, 3, 8), [rgb])
    texts = {269: (2, 'doc'), 270: (2, 'a description'), 271: (2, 'maker'), 272: (2, 'model'),
             305: (2, 'software'), 306: (2, '2026:12:20 03:00:00'), 315: (2, 'artist'),
             316: (2, 'host'), 33432: (2, 'copyright'), 280: (3, [0, 0, 0]), 281: (3, [255, 255, 255]),
             282: (5, [(200, 1)]), 283: (5, [(100, 1)]), 296: (3, [3])}
    out['rgb_texts_aspect'] = tiff(base(w, h, 8, 3, 2, 1, texts), [rgb])
    out['fax_t4'] = tiff(base(w, h, 1, 1, 0, 3, {292: (4, [4])}), [bilevel])
    out['jpeg_proc'] = tiff(base(w, h, 8, 3, 6, 6, {512: (3, [1])}), [rgb[:64]])
    big = pixels(700 * 3, seed=14)
    out['wide_scaled'] = tiff(base(700, 3, 8, 1, 1), [big])
    tall = pixels(2 * 600, seed=15)
    out['tall_scaled_lzw'] = tiff(base(2, 600, 8, 1, 1, 5), [lzw(tall)])
    # Random data: the LZW table fills, widens to 12 bits and is cleared.
    r = random.Random(21)
    noise = bytes(r.randrange(256) for _ in range(90 * 90 * 3))
    out['rgb_lzw_noise'] = tiff(base(90, 90, 8, 3, 2, 5), [lzw(noise)])
    out['grey_lzw_noise'] = tiff(base(90, 90, 8, 1, 1, 5, {317: (3, [2])}), [lzw(noise[:8100])])
    # Strips over 65535 decoded bytes within the display entry's pixel limit:
    # many extra samples per pixel.
    for name, comp, enc in (('lzw', 5, lzw), ('packbits', 32773, None)):
        w, h, spp = 100, 80, 9
        data = bytes(((i // 7) % 4) * 60 if i % 11 else r.randrange(256) for i in range(w * h * spp))
        strip = enc(data) if enc else packbits_rows(data, w * spp)
        out['temp_spp9_' + name] = tiff(base(w, h, 8, spp, 2, comp, {338: (3, [0] * 6)}), [strip])
    # A strip over 65535 decoded bytes: the temp-file path.
    tmpf = b'\x00' * (300 * 230)
    out['tempfile_lzw'] = tiff(base(300, 230, 8, 1, 1, 5), [lzw(tmpf)])
    out['tempfile_packbits'] = tiff(base(300, 230, 8, 1, 1, 32773), [packbits_rows(tmpf, 300)])
    return out


def _strip_of(tiff_bytes):
    """The one strip of a little-endian file written by tiffcp, and its entries."""
    import struct
    ifd = struct.unpack_from('<I', tiff_bytes, 4)[0]
    n = struct.unpack_from('<H', tiff_bytes, ifd)[0]
    off = cnt = None
    for i in range(n):
        tag, typ, count, val = struct.unpack_from('<HHII', tiff_bytes, ifd + 2 + 12 * i)
        if tag == 273:
            off = val
        if tag == 279:
            cnt = val
    return tiff_bytes[off:off + cnt]


def _mh_from_g3(strip):
    """Modified Huffman rows from a one-dimensional Group 3 strip: the codes
    between the EOLs, each row padded to a byte."""
    import re
    bits = ''.join(format(b, '08b') for b in strip)
    rows = [r for r in re.split('0{11,}1', bits)[1:] if r and '1' in r]
    out = bytearray()
    for r in rows:
        r += '0' * (-len(r) % 8)
        out += bytes(int(r[i:i + 8], 2) for i in range(0, len(r), 8))
    return bytes(out)


def _reverse_bits(data):
    return bytes(int(format(b, '08b')[::-1], 2) for b in data)


def fax_seeds(tmp):
    """Group 3 one-dimensional and modified Huffman strips (made from tiffcp's
    Group 3 output), both fill orders, widths on and off a byte."""
    res = {}
    for w in (64, 61):
        h = 16
        bpr = (w + 7) // 8
        data = bytes((0xF0 if (y // 4) % 2 else 0x0F) if x < bpr - 1 else 0xC0
                     for y in range(h) for x in range(bpr))
        src = os.path.join(tmp, 'b%d.tif' % w)
        open(src, 'wb').write(tiff(base(w, h, 1, 1, 0), [data]))
        for name, opt in (('g3_1d', 'g3:1d'), ('g3_1d_fill', 'g3:1d:fill')):
            dst = os.path.join(tmp, '%s_%d.tif' % (name, w))
            if subprocess.run(['tiffcp', '-c', opt, src, dst], capture_output=True).returncode != 0:
                continue
            g3 = _strip_of(open(dst, 'rb').read())
            t4 = {292: (4, [4 if 'fill' in opt else 0])}
            res['fax_%s_w%d' % (name, w)] = tiff(base(w, h, 1, 1, 0, 3, t4), [g3])
            res['fax_%s_w%d_lsb' % (name, w)] = tiff(base(w, h, 1, 1, 0, 3, {**t4, 266: (3, [2])}),
                                                    [_reverse_bits(g3)])
            if name == 'g3_1d':
                mh = _mh_from_g3(g3)
                res['fax_mh_w%d' % w] = tiff(base(w, h, 1, 1, 0, 2), [mh])
                res['fax_mh_w%d_lsb' % w] = tiff(base(w, h, 1, 1, 0, 2, {266: (3, [2])}), [_reverse_bits(mh)])
                damaged = bytearray(mh)
                damaged[len(damaged) // 2] ^= 0x5A
                res['fax_mh_w%d_damaged' % w] = tiff(base(w, h, 1, 1, 0, 2), [bytes(damaged)])
    return res


def today_seeds(tmp):
    """Files only --decode=all shows (display mode 3): tiffcp's Deflate,
    Group 4, 2-D Group 3, JPEG and tiles of small images, and 16-bit
    samples."""
    res = {}
    w, h = 32, 16
    src = {}
    src['rgb'] = tiff(base(w, h, 8, 3, 2), [pixels(w * h * 3, seed=11)])
    src['grey'] = tiff(base(w, h, 8, 1, 1), [pixels(w * h, seed=12)])
    src['bilevel'] = tiff(base(w, h, 1, 1, 0), [pixels((w // 8) * h, seed=13)])
    jobs = (('rgb', 'zip_pred', ['-c', 'zip:p2']), ('grey', 'zip', ['-c', 'zip']),
            ('bilevel', 'g4', ['-c', 'g4']), ('bilevel', 'g3_2d', ['-c', 'g3:2d']),
            ('rgb', 'jpeg', ['-r', '16', '-c', 'jpeg']), ('rgb', 'tiles_zip', ['-t', '-w', '16', '-l', '16', '-c', 'zip']),
            ('grey', 'tiles_lzw', ['-t', '-w', '16', '-l', '16', '-c', 'lzw']),
            ('rgb', 'tiles_jpeg', ['-t', '-w', '16', '-l', '16', '-c', 'jpeg']))
    for kind, name, args in jobs:
        a = os.path.join(tmp, 'today_%s.tif' % kind)
        open(a, 'wb').write(src[kind])
        b = os.path.join(tmp, 'today_%s.tif' % name)
        if subprocess.run(['tiffcp'] + args + [a, b], capture_output=True).returncode == 0:
            res['today_' + name] = open(b, 'rb').read()
    res['today_grey16_be'] = tiff(base(w, h, 16, 1, 1), [pixels(w * h * 2, seed=14)], big=True)
    res['today_rgba16'] = tiff(base(w, h, 16, 4, 2, 1, {338: (3, [2])}), [pixels(w * h * 8, seed=15)])
    return res


def configs():
    out = configs_fixed()
    # The config entry runs the reduction for one accepted file in eight (by
    # a hash of the file); a comment line varies the hash.
    for i in range(8):
        out['tables_used_%d' % i] = (b'CR2\nCG5\nCB0\nV0\nJ16\nFA0\nFB0\nFC0\nM8\nO4\nP%d\nQ1\n@1\n;%d\n'
                                     b'table 2\n128 64\nendtbl\n' % (i % 5, i))
    return out


def configs_fixed():
    return {
        'empty': b'',
        'comments': b'; comment\n* another\n\n   \n',
        'params': b'-M12\n/O8\nCR50\n  cg 60\nFA1\nFB3\nFC9\nV4000\nJ500\nP2\nQ\n@3\nE400\nS-2\nZ1\nI2\n',
        'tables': b'M16\ntable 2\n128 64\nendtbl\nTABLE\t5\n0 40\n10 20\n255 255\nENDTBL rest\n',
        'errors_param': b'-M20\n',
        'errors_table': b'table 16\n',
        'unterminated': b'table 3\n1 2\n',
        'long_line': b'M' + b'1' * 300 + b'\n',
        'crlf': b'-M12\r\nCR50\r\n',
        'big_numbers': b'FA99999999999\nV-5\nJ4294967296\nX1280\nY65535\nL-1\n',
        'tables_used': b'CR2\nCG5\nCB0\nV0\nJ16\nFA0\nFB0\nFC0\nM8\nO4\nP4\nQ1\n@1\ntable 2\n128 64\nendtbl\n'
                       b'table 5\n0 40\n200 10\nendtbl\n',
        'extremes': b'FA2147483647\nFB2147483647\nFC2147483647\nV2147483647\nJ2147483647\nE32767\nO16\nM16\n',
    }


def writer_programs():
    r = random.Random(3)
    progs = {
        # SetImageClass 5 100 50, then write the directory behind the header.
        'class_rgb': bytes([4, 10, 5, 100, 0, 50, 0, 16]),
        'class_palette4': bytes([2, 10, 8, 16, 0, 16, 0, 12]) + bytes(range(48)) + bytes([16]),
        'class_bilevel_end': bytes([2, 10, 1, 8, 0, 8, 0, 5, 5]) + b'hello' + bytes([15]),
        'motorola_res': bytes([3, 10, 4, 10, 0, 10, 0, 9, 0x22, 1, 0x22, 1, 2, 0]),
        'settag_ascii': bytes([2, 13, 0x0e, 1, 2, 40, 0, 0, 0]) + b'x' * 40 + bytes([16]),
        'update': bytes([10, 10, 9, 4, 0, 4, 0, 12]) + bytes(12) + bytes([15, 5, 3]) + b'abc',
    }
    for i in range(8):
        progs['random%d' % i] = bytes([r.randrange(16)]) + bytes(r.randrange(256) for _ in range(60))
    return progs


def main():
    corpus = os.path.join(HERE, 'corpus')
    for t in ('report', 'display', 'config', 'writer'):
        d = os.path.join(corpus, t)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
    with tempfile.TemporaryDirectory() as tmp:
        files = tiffs()
        files.update(fax_seeds(tmp))
        today = today_seeds(tmp)
    if os.path.isdir(PEER):
        for name in sorted(os.listdir(PEER)):
            p = os.path.join(PEER, name)
            if name.lower().endswith(('.tif', '.tiff')) and os.path.getsize(p) <= MAX_PEER:
                files['peer_' + name.rsplit('.', 1)[0]] = open(p, 'rb').read()
    if os.path.isdir(SAMPLES):
        for name in sorted(os.listdir(SAMPLES)):
            p = os.path.join(SAMPLES, name)
            if name.lower().endswith(('.tif', '.tiff')) and os.path.getsize(p) <= MAX_SAMPLE:
                files['sample_' + name.rsplit('.', 1)[0]] = open(p, 'rb').read()
    for name, data in sorted(files.items()):
        open(os.path.join(corpus, 'report', name), 'wb').write(data)
        for mode in (0, 1, 2):
            open(os.path.join(corpus, 'display', '%s_m%d' % (name, mode)), 'wb').write(bytes([mode, 0]) + data)
    for name, data in sorted(today.items()):
        open(os.path.join(corpus, 'display', '%s_m3' % name), 'wb').write(bytes([3, 0]) + data)
    for name, data in configs().items():
        open(os.path.join(corpus, 'config', name), 'wb').write(data)
    for name, data in writer_programs().items():
        open(os.path.join(corpus, 'writer', name), 'wb').write(data)


if __name__ == '__main__':
    main()
