"""A small TIFF maker for the fuzz seeds and the hostile-file set.

Builds one directory with the entries given, the strips given (already
encoded), in either byte order, optionally behind a 128-byte prefix. Entries
whose values fit in four bytes go inline; the others follow the strips.
"""
import struct

TYPES = {1: ('B', 1), 2: ('s', 1), 3: ('H', 2), 4: ('I', 4), 5: ('II', 8), 7: ('B', 1)}


def tiff(entries, strips, big=False, prefix=0, strip_tags=True, rows_per_strip=None,
         offsets_type=4, counts_type=4):
    """entries: {tag: (type, [values])}; strips: list of bytes."""
    e = '>' if big else '<'
    entries = dict(entries)
    body = bytearray(b'\0' * prefix)
    body += (b'MM\x00\x2a' if big else b'II\x2a\x00') + struct.pack(e + 'I', 8)
    data_pos = prefix + 8
    blobs = bytearray()
    strip_offsets = []
    for s in strips:
        strip_offsets.append(data_pos + len(blobs) - prefix)
        blobs += s
    if strip_tags and strips:
        entries.setdefault(273, (offsets_type, strip_offsets))
        entries.setdefault(279, (counts_type, [len(s) for s in strips]))
    if rows_per_strip is not None:
        entries[278] = (4, [rows_per_strip])
    body += blobs
    if len(body) % 2:
        body += b'\0'
    ifd_pos = len(body)
    n = len(entries)
    extra_pos = ifd_pos + 2 + 12 * n + 4
    ifd = bytearray(struct.pack(e + 'H', n))
    extra = bytearray()
    for tag in sorted(entries):
        typ, vals = entries[tag]
        if typ == 2:
            raw = vals if isinstance(vals, bytes) else vals.encode() + b'\0'
            count = len(raw)
        elif typ == 5:
            raw = b''.join(struct.pack(e + 'II', a, b) for a, b in vals)
            count = len(vals)
        else:
            fmt, size = TYPES[typ]
            raw = b''.join(struct.pack(e + fmt, v) for v in vals)
            count = len(vals)
        if len(raw) <= 4:
            value = raw + b'\0' * (4 - len(raw))
        else:
            value = struct.pack(e + 'I', extra_pos + len(extra) - prefix)
            extra += raw
            if len(extra) % 2:
                extra += b'\0'
        ifd += struct.pack(e + 'HHI', tag, typ, count) + value
    ifd += struct.pack(e + 'I', 0)
    struct.pack_into(e + 'I', body, prefix + 4, ifd_pos - prefix)
    return bytes(body + ifd + extra)


def packbits(data):
    out = bytearray()
    i = 0
    while i < len(data):
        run = 1
        while i + run < len(data) and run < 128 and data[i + run] == data[i]:
            run += 1
        if run >= 2:
            out += bytes([(257 - run) & 0xFF, data[i]])
            i += run
        else:
            j = i
            while j < len(data) and j - i < 128 and not (j + 1 < len(data) and data[j + 1] == data[j]):
                j += 1
            if j == i:
                j = i + 1
            out += bytes([j - i - 1]) + data[i:j]
            i = j
    return bytes(out)


class CodeWriter:
    """TIFF LZW code packing: codes MSB first, 9 to 12 bits, early change."""

    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.nbits = 0
        self.width = 9

    def put(self, code):
        self.acc = (self.acc << self.width) | code
        self.nbits += self.width
        while self.nbits >= 8:
            self.out.append((self.acc >> (self.nbits - 8)) & 0xFF)
            self.nbits -= 8
        self.acc &= (1 << self.nbits) - 1

    def grew(self, next_code):
        """The table's next free code is now next_code."""
        if next_code >= (1 << self.width) and self.width < 12:
            self.width += 1

    def finish(self):
        if self.nbits:
            self.out.append((self.acc << (8 - self.nbits)) & 0xFF)
        return bytes(self.out)


def lzw(data):
    """TIFF LZW: Clear first, EOI last."""
    cw = CodeWriter()
    table = {bytes([i]): i for i in range(256)}
    nxt = 258
    cw.put(256)
    w = b''
    for c in data:
        wc = w + bytes([c])
        if wc in table:
            w = wc
            continue
        cw.put(table[w])
        table[wc] = nxt
        nxt += 1
        cw.grew(nxt)
        if nxt >= 4094:
            cw.put(256)
            table = {bytes([i]): i for i in range(256)}
            nxt = 258
            cw.width = 9
        w = bytes([c])
    if w:
        cw.put(table[w])
    cw.put(257)
    return cw.finish()


def base(width, length, bps, spp, photometric, compression=1, extra=None):
    ent = {256: (3, [width]), 257: (3, [length]), 258: (3, [bps] * spp), 259: (3, [compression]),
           262: (3, [photometric]), 277: (3, [spp])}
    if extra:
        ent.update(extra)
    return ent


def packbits_rows(data, bytes_per_row):
    """PackBits as TIFF wants it: every row packed on its own."""
    return b''.join(packbits(data[i:i + bytes_per_row]) for i in range(0, len(data), bytes_per_row))
