"""Cuts an ICU common data package (icudt<N>l.dat) down to the named items.

    python3 icu_data_cut.py IN.dat KEEP.txt OUT.dat

KEEP.txt names one item per line as `icupkg -l` lists them (e.g. nfkc.nrm,
coll/root.res); '#' starts a comment.  The output is laid out as ICU's
icupkg writes a new package: a 32-byte header, the table of contents (count,
then name and data offsets from the table's start, sorted by name), the
names with the package's prefix, then the items, each starting on a 16-byte
boundary.  Only little-endian packages (the 'l' in the name) are read.
"""
import struct
import sys


def read_package(data):
    """(header bytes, prefix, {name: item bytes}) of a little-endian package."""
    header_size, magic1, magic2 = struct.unpack_from("<HBB", data, 0)
    if (magic1, magic2) != (0xDA, 0x27):
        sys.exit("error: not an ICU data file")
    is_big_endian = data[8]
    if is_big_endian:
        sys.exit("error: a big-endian package; only little-endian ones are read")
    if data[12:16] != b"CmnD":
        sys.exit(f"error: not a common data package (format {data[12:16]!r})")
    toc = header_size
    (count,) = struct.unpack_from("<I", data, toc)
    entries = [struct.unpack_from("<II", data, toc + 4 + 8 * i) for i in range(count)]
    items = {}
    prefix = None
    for i, (name_offset, data_offset) in enumerate(entries):
        end = data.index(b"\0", toc + name_offset)
        full = data[toc + name_offset:end].decode("ascii")
        package, _, name = full.partition("/")
        prefix = prefix or package
        stop = toc + entries[i + 1][1] if i + 1 < count else len(data)
        items[name] = data[toc + data_offset:stop]
    if prefix is None:
        sys.exit("error: an empty package has no prefix to reuse")
    # A fresh 32-byte header, as icupkg writes for a new package: the data
    # header's first fields and the input's format and version, no copyright.
    header = struct.pack("<H", 32) + data[2:24] + bytes(8)
    return header, prefix, items


def write_package(header, prefix, items):
    names = sorted(items)
    toc_size = 4 + 8 * len(names)
    blob = bytearray()
    name_offsets = []
    for name in names:
        name_offsets.append(toc_size + len(blob))
        blob += f"{prefix}/{name}".encode("ascii") + b"\0"
    start = toc_size + len(blob)
    padding = -(len(header) + start) % 16
    body = bytearray(b"\xaa" * padding)
    data_offsets = []
    for name in names:
        data_offsets.append(start + len(body))
        body += items[name]
        body += b"\xaa" * (-(len(header) + start + len(body)) % 16)
    toc = struct.pack("<I", len(names))
    for name_offset, data_offset in zip(name_offsets, data_offsets):
        toc += struct.pack("<II", name_offset, data_offset)
    return bytes(header) + toc + bytes(blob) + bytes(body)


def main(argv):
    if len(argv) != 4:
        sys.exit(__doc__)
    with open(argv[1], "rb") as f:
        header, prefix, items = read_package(f.read())
    with open(argv[2], encoding="utf-8") as f:
        keep = [line.split("#", 1)[0].strip() for line in f]
    keep = [name for name in keep if name]
    missing = sorted(set(keep) - set(items))
    if missing:
        sys.exit(f"error: not in {argv[1]}: {' '.join(missing)}")
    cut = write_package(header, prefix, {name: items[name] for name in keep})
    with open(argv[3], "wb") as f:
        f.write(cut)
    print(f"ICU data: {len(keep)} of {len(items)} items, {len(cut)} of "
          f"{sum(len(v) for v in items.values())} bytes", file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv)
