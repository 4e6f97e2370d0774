#!/usr/bin/python3
"""Hostile TIFF files, and a check of the viewer on each of them.

    make_hostile.py OUTDIR [--quick]
        writes the files and OUTDIR/MANIFEST (name, declared pixels)
    make_hostile.py --check KARUVIS [--quick] [--strict-time] [--keep DIR]
        writes them into a temporary directory and runs KARUVIS on each in
        display modes 0, 1 and 2 (KARUVIS_VIDEO=none), with -i2, and in mode 2
        with Escape pressed at the third key poll; every run
        must end with status 0 or 255, without a sanitizer report and without
        a strip temp file left, within 60 s. Runs of files that declare up to
        25 million pixels taking 2 s or more are listed; --strict-time makes
        them fail the check.

    make_hostile.py --fuzz-replay build-fuzz/fuzz/fuzz_display [--quick]
        runs every file through the display fuzz entry in-process (modes 0-2
        and Escape), with its heap, temp-traffic and leftover checks.

The families: LZW and PackBits bombs, tens of thousands of strips, offsets
past the end, self-referencing and overlapping directories, and every
integer field of a few sound images set to 0, 1, 32767, 32768, 65535 and
2^32-1 (also as value counts).
"""
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tiffgen import CodeWriter, base, lzw, packbits_rows, tiff  # noqa: E402

VALUES = [0, 1, 32767, 32768, 65535, 0xFFFFFFFF]
FIELDS = [254, 255, 256, 257, 258, 259, 262, 266, 273, 277, 278, 279, 280, 281, 282, 283, 284, 292, 296,
          317, 320, 338]
COUNT_FIELDS = [258, 273, 279, 280, 320, 338, 270]


def lzw_bomb(nbytes):
    """Codes 0, 258, 259 ... each one longer string of zeros: maximal expansion."""
    cw = CodeWriter()
    cw.put(256)
    produced = 0
    nxt = 258
    length = 0
    while produced < nbytes:
        if length == 0:
            cw.put(0)            # first code after Clear: one zero
            length = 1
        else:
            cw.put(nxt)          # the entry being defined right now: KwKwK
            length += 1
        produced += length
        nxt += 1 if length > 1 else 0
        cw.grew(nxt + 1)
        if nxt >= 4093:
            cw.put(256)
            cw.width = 9
            nxt = 258
            length = 0
    cw.put(257)
    return cw.finish()


def merged(ent, extra):
    e = dict(ent)
    e.update(extra)
    return e


def sound_bases():
    w = h = 16
    g = bytes((i * 13) & 0xFF for i in range(w * h))
    rgb = bytes((i * 7) & 0xFF for i in range(w * h * 3))
    p4 = bytes((i * 5) & 0xFF for i in range(w * h // 2))
    bil = bytes((0xF0 if i % 3 else 0x0F) for i in range(2 * h))
    cmap4 = {320: (3, [(i * 4099) & 0xFFFF for i in range(48)])}
    return {
        'grey8': (base(w, h, 8, 1, 1, 1, {282: (5, [(72, 1)]), 283: (5, [(72, 1)]), 296: (3, [2])}), [g]),
        'rgb_lzw': (base(w, h, 8, 3, 2, 5, {317: (3, [2])}), [lzw(rgb)]),
        'pal4_pb': (base(w, h, 4, 1, 3, 32773, cmap4), [packbits_rows(p4, 8)]),
        'bilevel_g3': (base(w, h, 1, 1, 0, 3, {292: (4, [4])}), [bil]),
    }


def field_variants(name, ent, strips, value, tag):
    e = dict(ent)
    if tag in (282, 283):
        for part, v in (('num', (value, 1)), ('den', (72, value))):
            e2 = dict(e)
            e2[tag] = (5, [v])
            yield '%s_%d_%s_%d' % (name, tag, part, value), e2, strips
        return
    if tag == 273:
        yield '%s_273_%d' % (name, value), e, strips, {'offset_override': value}
        return
    typ = 3 if value <= 65535 and tag not in (254, 278, 279, 292) else 4
    if tag == 320:
        e[tag] = (3, [value & 0xFFFF] * 48)
    else:
        e[tag] = (typ, [value])
    yield '%s_%d_%d' % (name, tag, value), e, strips


def patch_entry(data, tag, field, value):
    """Rewrite the count (field 4) or value (field 8) of the entry with this
    tag in the first directory of a little-endian file."""
    ifd = struct.unpack_from('<I', data, 4)[0]
    n = struct.unpack_from('<H', data, ifd)[0]
    d = bytearray(data)
    for i in range(n):
        p = ifd + 2 + 12 * i
        if struct.unpack_from('<H', d, p)[0] == tag:
            struct.pack_into('<I', d, p + field, value & 0xFFFFFFFF)
    return bytes(d)


def patch_count(data, tag, count):
    return patch_entry(data, tag, 4, count)


def patch_value(data, tag, value):
    return patch_entry(data, tag, 8, value)


def declared_pixels(data):
    try:
        big = data[:2] == b'MM'
        e = '>' if big else '<'
        ifd = struct.unpack_from(e + 'I', data, 4)[0]
        n = struct.unpack_from(e + 'H', data, ifd)[0]
        w = h = 0
        for i in range(n):
            tag, typ, _c = struct.unpack_from(e + 'HHI', data, ifd + 2 + 12 * i)
            fmt = 'H' if typ == 3 else 'I'
            v = struct.unpack_from(e + fmt, data, ifd + 2 + 12 * i + 8)[0]
            if tag == 256:
                w = v
            if tag == 257:
                h = v
        return w * h
    except struct.error:
        return 0


def files(quick):
    out = {}
    side = 2000 if quick else 5000
    # Bombs.
    bomb = lzw_bomb(side * side)
    out['lzw_bomb'] = tiff(base(side, side, 8, 1, 1, 5), [bomb])
    out['lzw_bomb_rows'] = tiff(base(side, side, 8, 1, 1, 5), [bomb] * 1, rows_per_strip=side)
    ent = base(side, side, 8, 1, 1, 5)
    one = tiff(ent, [bomb])
    # Every row its own strip, all of them the same bomb: each must stop at its row.
    off = one.find(bomb)
    out['lzw_bomb_shared_strips'] = tiff(merged(ent, {273: (4, [off] * side), 279: (4, [len(bomb)] * side),
                                                    278: (4, [1])}), [bomb], strip_tags=False)
    out['lzw_bomb_huge'] = tiff(base(65535, 65535, 8, 1, 1, 5), [bomb[:4096]])
    runs = b'\x81\x00' * ((side * side) // 128)
    out['packbits_bomb'] = tiff(base(side, side, 8, 1, 1, 32773), [runs])
    out['packbits_tiny_data'] = tiff(base(side, side, 8, 1, 1, 32773), [b'\x81\x00\x00'])
    out['packbits_runs_past_rows'] = tiff(base(3, side, 8, 1, 1, 32773), [b'\x81\x07' * side], rows_per_strip=1)
    out['packbits_literal_past_end'] = tiff(base(64, 64, 8, 1, 1, 32773), [b'\x7f\x01\x02'])
    out['fax_tiny_data'] = tiff(base(side, side, 1, 1, 0, 3), [b'\x00\x01'])
    out['mh_garbage'] = tiff(base(side, 64, 1, 1, 0, 2), [bytes(range(256)) * 4])
    out['lzw_garbage'] = tiff(base(side, 64, 8, 3, 2, 5), [bytes((i * 37) & 0xFF for i in range(4096))])
    out['uncompressed_short'] = tiff(base(side, side, 8, 3, 2, 1), [b'\x55' * 100])
    # Stored strips streamed through the 20480-byte window: a PackBits literal
    # or an LZW code that straddles a window edge, and strips cut short.
    for shift in range(4):
        stream = bytearray(b'\x01\x10\x20' if shift & 1 else b'')
        while len(stream) < 20480 - 2 * (shift // 2) - 1:
            stream += b'\xff\x33'
        stream += b'\x7f' + bytes(range(128)) + b'\xfe\x44' * 1200
        decoded = 0
        i = 0
        while i < len(stream):
            n = stream[i]
            if n < 128:
                decoded += n + 1
                i += n + 2
            elif n > 128:
                decoded += 257 - n
                i += 2
            else:
                i += 1
        rows = (decoded + 127) // 128
        out['packbits_window_edge_%d' % shift] = tiff(base(128, rows, 8, 1, 1, 32773), [bytes(stream)])
    pb = b'\x7f' + bytes(128) + b'\xfe\x44' * 12000
    full = tiff(base(128, 400, 8, 1, 1, 32773), [pb])
    out['packbits_window_cut'] = patch_value(full, 279, len(full) + 5000)    # counts past the end of the file
    rnd = random.Random(8)
    noise = bytes(rnd.randrange(256) for _ in range(200 * 200))
    lz = tiff(base(200, 200, 8, 1, 1, 5), [lzw(noise)])
    out['lzw_window_cut'] = patch_value(lz, 279, len(lz) + 5000)
    out['lzw_window_cut_mid_code'] = patch_value(lz, 279, 20480 + 3)
    # Strip counts.
    n = 60000
    ent = base(4, n, 8, 1, 1, 1, {278: (4, [1])})
    out['strips_60000'] = tiff(merged(ent, {273: (4, [8] * n), 279: (4, [4] * n)}), [b'\0' * 8],
                               strip_tags=False)
    out['strips_65535_short'] = tiff(merged(base(4, 10, 8, 1, 1, 1, {278: (4, [1])}),
                                          {273: (3, [8] * 65535), 279: (3, [4] * 65535)}),
                                     [b'\0' * 8], strip_tags=False)
    out['strips_counts_longer'] = tiff(merged(base(4, 10, 8, 1, 1, 1, {278: (4, [1])}),
                                            {273: (4, [8] * 10), 279: (4, [4] * 70000)}),
                                       [b'\0' * 8], strip_tags=False)
    out['strips_100000_lzw'] = tiff(merged(base(4, 40000, 8, 1, 1, 5, {278: (4, [1])}),
                                         {273: (4, [8] * 100000), 279: (4, [4] * 100000)}),
                                    [b'\0' * 8], strip_tags=False)
    # Offsets past the end.
    g = sound_bases()['grey8']
    good = tiff(*g)
    out['ifd_past_end'] = good[:4] + struct.pack('<I', 0xFFFFFFF0) + good[8:]
    out['ifd_at_eof'] = good[:4] + struct.pack('<I', len(good)) + good[8:]
    out['ifd_truncated'] = good[:-20]
    out['strip_past_end'] = patch_value(good, 273, 0x7FFFFFF0)
    out['strip_count_huge'] = patch_value(good, 279, 0xFFFFFFFF)
    multi = tiff(base(16, 16, 8, 1, 1, 1), [b'\1' * 64] * 4, rows_per_strip=4)
    out['offsets_array_past_end'] = patch_value(multi, 273, 0xFFFFFF00)
    out['counts_array_past_end'] = patch_value(multi, 279, 0xFFFFFF00)
    pal = tiff(*sound_bases()['pal4_pb'])
    out['colormap_past_end'] = patch_value(pal, 320, 0xFFFFFFF0)
    rgb = tiff(*sound_bases()['rgb_lzw'])
    out['bps_array_past_end'] = patch_value(rgb, 258, 0xFFFFFFF0)
    txt = tiff(base(16, 16, 8, 1, 1, 1, {270: (2, 'a long description text')}), [b'\0' * 256])
    out['text_count_huge'] = patch_count(txt, 270, 0xFFFFFFFF)
    out['text_past_end'] = patch_value(txt, 270, 0xFFFFFFF0)
    out['prefix_ifd_past_end'] = b'\0' * 128 + out['ifd_past_end']
    # Directories that point at themselves or overlap.
    d = bytearray(good)
    ifd = struct.unpack_from('<I', d, 4)[0]
    n_ent = struct.unpack_from('<H', d, ifd)[0]
    struct.pack_into('<I', d, ifd + 2 + 12 * n_ent, ifd)
    out['ifd_next_is_self'] = bytes(d)
    out['ifd_at_0'] = good[:4] + struct.pack('<I', 0) + good[8:]
    out['ifd_at_4'] = good[:4] + struct.pack('<I', 4) + good[8:]
    out['ifd_at_1'] = good[:4] + struct.pack('<I', 1) + good[8:]
    d = bytearray(good)
    struct.pack_into('<H', d, ifd, 0xFFFF)
    out['ifd_65535_entries'] = bytes(d)
    struct.pack_into('<H', d, ifd, 0)
    out['ifd_0_entries'] = bytes(d)
    out['header_only'] = good[:8]
    out['empty'] = b''
    out['header_bad_magic'] = b'II\x2b\x00' + good[4:]
    # Every integer field, every value.
    bases = sound_bases()
    if quick:
        bases = {'grey8': bases['grey8']}
    for name, (ent, strips) in bases.items():
        for tag in FIELDS:
            for value in VALUES:
                for v in field_variants(name, ent, strips, value, tag):
                    fname, e2, s2 = v[0], v[1], v[2]
                    data = tiff(e2, s2)
                    if len(v) > 3:
                        data = patch_value(data, 273, v[3]['offset_override'])
                    out[fname] = data
        for tag in COUNT_FIELDS:
            e2 = dict(ent)
            if tag == 270:
                e2[270] = (2, 'text')
            if tag == 280:
                e2[280] = (3, [0])
            data = tiff(e2, strips)
            for value in VALUES:
                out['%s_count%d_%d' % (name, tag, value)] = patch_count(data, tag, value)
    return out


def write_all(outdir, quick):
    os.makedirs(outdir, exist_ok=True)
    manifest = []
    for name, data in sorted(files(quick).items()):
        path = os.path.join(outdir, name + '.tif')
        with open(path, 'wb') as f:
            f.write(data)
        manifest.append((name + '.tif', declared_pixels(data)))
    with open(os.path.join(outdir, 'MANIFEST'), 'w') as f:
        for name, px in manifest:
            f.write('%s\t%d\n' % (name, px))
    return manifest


def run_one(exe, src, work, index, name, px, args):
    run_dir = os.path.join(work, 'run%d' % index)
    shutil.rmtree(run_dir, ignore_errors=True)
    os.makedirs(run_dir)
    env = dict(os.environ, KARUVIS_VIDEO='none', TIFF_TEMP=run_dir + '/', LC_ALL='C.UTF-8')
    env.pop('TMP', None)
    env.pop('KARUVIS_KEYS', None)
    if args[0] == 'escape':
        env['KARUVIS_KEYS'] = '27@3'      # Escape at the third key poll of the load
        args = args[1:]
    t0 = time.monotonic()
    try:
        p = subprocess.run([exe] + args + [os.path.join(src, name)], cwd=run_dir, env=env,
                           capture_output=True, timeout=60)
        status, text, err = p.returncode, p.stdout + p.stderr, p.stderr
    except subprocess.TimeoutExpired:
        status, text, err = 'timeout', b'', b''
    dt = time.monotonic() - t0
    what = '%s%s %s' % ('(Escape) ' if env.get('KARUVIS_KEYS') else '', ' '.join(args), name)
    problems = []
    if status not in (0, 255):
        problems.append('%s: status %s' % (what, status))
    if b'Sanitizer' in text or b'runtime error:' in text:
        problems.append('%s: sanitizer report\n%s' % (what, err.decode('utf-8', 'replace')[-3000:]))
    left = os.listdir(run_dir)
    if left:
        problems.append('%s: files left: %s' % (what, ' '.join(left)))
    shutil.rmtree(run_dir, ignore_errors=True)
    return what, px, dt, problems


def check(exe, quick, strict_time, keep):
    from concurrent.futures import ThreadPoolExecutor
    work = keep or tempfile.mkdtemp(prefix='karuvis-hostile-')
    exe = os.path.abspath(exe)
    src = os.path.join(work, 'files')
    manifest = write_all(src, quick)
    jobs = [(name, px, args) for name, px in manifest for args in (['-m0'], ['-m1'], ['-m2'], ['-i2'], ['escape', '-m2'])]
    workers = max(1, min(4, os.cpu_count() or 1))
    with ThreadPoolExecutor(workers) as pool:
        results = list(pool.map(lambda ij: run_one(exe, src, work, ij[0], *ij[1]),
                                enumerate(jobs)))
    failures, slow = [], []
    worst = (0.0, '')
    for what, px, dt, problems in results:
        failures += problems
        if px <= 25_000_000:
            if dt > worst[0]:
                worst = (dt, what)
            if dt >= 2.0:
                slow.append('%s: %.2f s (%d pixels)' % (what, dt, px))
    print('hostile: %d files, %d runs, %d failures, %d slow; slowest (<= 25M pixels) %.2f s: %s'
          % (len(manifest), len(results), len(failures), len(slow), worst[0], worst[1]))
    for f in failures:
        print('FAIL ' + f)
    for s in slow:
        print('SLOW ' + s)
    if not keep:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures or (strict_time and slow) else 0


def replay_in_process(fuzz_display, quick):
    """Every file through the display fuzz entry (modes 0-2 and Escape) with its
    heap, temp-traffic and leftover checks, the pixel limit lifted."""
    work = tempfile.mkdtemp(prefix='karuvis-hostile-')
    src, inputs = os.path.join(work, 'files'), os.path.join(work, 'inputs')
    os.makedirs(inputs)
    for name, _px in write_all(src, quick):
        data = open(os.path.join(src, name), 'rb').read()
        for tag, prefix in (('m0', b'\0\0'), ('m1', b'\1\0'), ('m2', b'\2\0'), ('esc', b'\x11\x05')):
            with open(os.path.join(inputs, '%s_%s' % (name, tag)), 'wb') as f:
                f.write(prefix + data)
    env = dict(os.environ, KARUVIS_FUZZ_NO_PIXEL_CAP='1')
    files = sorted(os.listdir(inputs))
    status = 0
    for i in range(0, len(files), 200):
        p = subprocess.run([os.path.abspath(fuzz_display), '-close_fd_mask=3', '-malloc_limit_mb=16',
                            '-timeout=60'] + files[i:i + 200], cwd=inputs, env=env, capture_output=True)
        if p.returncode != 0:
            print(p.stderr.decode('utf-8', 'replace')[-4000:])
            status = 1
            break
    print('hostile in-process: %d inputs, %s' % (len(files), 'FAILED' if status else 'all pass'))
    shutil.rmtree(work, ignore_errors=True)
    return status


def main(argv):
    quick = '--quick' in argv
    if '--fuzz-replay' in argv:
        return replay_in_process(argv[argv.index('--fuzz-replay') + 1], quick)
    if '--check' in argv:
        exe = argv[argv.index('--check') + 1]
        keep = argv[argv.index('--keep') + 1] if '--keep' in argv else None
        return check(exe, quick, '--strict-time' in argv, keep)
    args = [a for a in argv if not a.startswith('--')]
    if not args:
        print(__doc__)
        return 1
    m = write_all(args[0], quick)
    print('%d files in %s' % (len(m), args[0]))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
