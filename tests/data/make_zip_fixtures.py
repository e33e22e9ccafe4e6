#!/usr/bin/env python3
"""Writes the crafted ZIP fixtures that no archiver produces on its own.

Run from this folder; the outputs are committed. Needs the zstd command for method 93.
"""
import lzma
import struct
import subprocess
import zlib


def zstd(data: bytes) -> bytes:
    return subprocess.run(["zstd", "-q", "-c", "-19"], input=data, check=True,
                          stdout=subprocess.PIPE).stdout


def write_zip(path, members, truncate=None, corrupt_local_signature=False):
    """members: (name bytes, data, method, compressed data, flags, crc) tuples."""
    out = bytearray()
    central = bytearray()
    for name, data, method, packed, flags, crc in members:
        offset = len(out)
        local_sig = b"PK\x03\x05" if corrupt_local_signature else b"PK\x03\x04"
        out += local_sig + struct.pack("<HHHHHIIIHH", 63, flags, method, 0, 0x21, crc,
                                       len(packed), len(data), len(name), 0)
        out += name + packed
        central += b"PK\x01\x02" + struct.pack("<HHHHHHIIIHHHHHII", 63, 63, flags, method, 0,
                                               0x21, crc, len(packed), len(data), len(name), 0,
                                               0, 0, 0, 0o100644 << 16, offset)
        central += name
    start = len(out)
    out += central
    out += b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, len(members), len(members),
                                       len(central), start, 0)
    if truncate:
        out = out[:truncate]
    with open(path, "wb") as f:
        f.write(out)


def stored(name, data, flags=0, crc=None):
    return (name, data, 0, data, flags, zlib.crc32(data) if crc is None else crc)


def zstd_member(name, data):
    return (name, data, 93, zstd(data), 0, zlib.crc32(data))


pattern = bytes((i * 7 + i // 255) % 251 for i in range(300000))
write_zip("zstd_sizes.zip", [
    zstd_member(b"zstd/exact_128k.bin", pattern[:131072]),
    zstd_member(b"zstd/two_blocks.bin", pattern[:262144]),
    zstd_member(b"zstd/odd.bin", pattern[:300000]),
    zstd_member(b"zstd/one.bin", b"x"),
])
corrupt = bytearray(zstd(pattern[:5000]))
corrupt[len(corrupt) // 2] ^= 0xFF
write_zip("zstd_corrupt.zip", [(b"bad.bin", pattern[:5000], 93, bytes(corrupt), 0,
                                zlib.crc32(pattern[:5000]))])
# An LZMA member whose header claims a dictionary of 4 GiB - 1, though a small one made it.
small = pattern[:5000]
raw = lzma.compress(small, format=lzma.FORMAT_RAW,
                    filters=[{"id": lzma.FILTER_LZMA1, "dict_size": 1 << 16}])
claimed = struct.pack("<BBH", 9, 4, 5) + bytes([0x5D]) + struct.pack("<I", 0xFFFFFFFF)
write_zip("lzma_huge_dictionary.zip", [(b"big.bin", small, 14, claimed + raw, 0x02,
                                        zlib.crc32(small))])
write_zip("cp437_name.zip", [stored(b"caf\x82.txt", b"cp437")])
write_zip("utf8_name.zip", [stored("café/ñ.txt".encode(), b"utf8", flags=0x800)])
write_zip("bad_local_header.zip", [stored(b"a.txt", b"hello")], corrupt_local_signature=True)
write_zip("crc_mismatch.zip", [stored(b"a.txt", b"hello", crc=0x12345678)])
write_zip("truncated.zip", [stored(b"a.txt", b"hello" * 100), stored(b"b.txt", b"world")],
          truncate=300)
duplicates = [stored(b"game/a.txt", b"earlier"), stored(b"game/b.txt", b"b"),
              stored(b"game/a.txt", b"later")]
write_zip("duplicate_names.zip", duplicates)
write_zip("duplicate_names_bad_local_header.zip", duplicates, corrupt_local_signature=True)
# Names end at their first NUL: what follows it is never part of the path.
write_zip("nul_in_names.zip", [stored(b"okay.txt\x00junk", b"cut"),
                               stored(b"second.txt\x00../../evil", b"no escape"),
                               stored("café.txt\x00ignored".encode(), b"utf8 cut", flags=0x800)])
write_zip("dot_member.zip", [stored(b".", b"not a folder")])
write_zip("backslash_path.zip", [stored(b"dir\\file.txt", b"inside")])
hostile = {
    "dotdot_first.zip": b"../x.txt",
    "dotdot_inside.zip": b"a/../b.txt",
    "absolute.zip": b"/abs.txt",
    "drive_letter.zip": b"C:\\x.txt",
    "unc_path.zip": b"\\\\host\\share\\x.txt",
}
for file_name, member in hostile.items():
    # A harmless member first, so a test can tell that extraction stopped at the hostile one.
    write_zip(file_name, [stored(b"first.txt", b"first"), stored(member, b"escaped")])

# Archives whose members, written side by side, could end otherwise than written one by one.


def deflated(name, data, crc=None, corrupt=False):
    packer = zlib.compressobj(6, zlib.DEFLATED, -15)
    packed = bytearray(packer.compress(data) + packer.flush())
    if corrupt:
        # Block type 3 does not exist: the data stops decoding at its first byte.
        packed[0] = 0x07
    return (name, data, 8, bytes(packed), 0, zlib.crc32(data) if crc is None else crc)


def numbered(count, start=0):
    return [deflated(b"set%d/item%03d.txt" % (i % 7, i), b"item %d " % i * (i % 50 + 1))
            for i in range(start, start + count)]


# Each name five times over, in turns: the last member of a name wins it.
write_zip("repeated_names.zip", [
    stored(b"repeated/name%02d.txt" % (i % 40), b"round %d of name %d" % (i // 40, i % 40))
    for i in range(200)])
# A large member early whose CRC is wrong (known only once its 16 MiB are decoded), a small
# corrupt member later: the early one is the failure, though the later one fails first.
write_zip("crc_before_corrupt_data.zip",
          numbered(20) + [deflated(b"large/early.bin", b"\x00" * (16 << 20), crc=0x0BADC0DE)]
          + numbered(60, 20) + [deflated(b"late.bin", b"late data" * 100, corrupt=True)]
          + numbered(20, 80))
# The same early failure and an unsafe path later, which the members' paths show before any
# data is read: the early member's failure is still the one.
write_zip("crc_before_unsafe_path.zip",
          numbered(20) + [deflated(b"large/early.bin", b"\x00" * (16 << 20), crc=0x0BADC0DE)]
          + numbered(60, 20) + [stored(b"../escaped.txt", b"escaped")] + numbered(20, 80))
# A file where a later member's folder goes, and a folder where a later member's file goes.
write_zip("file_then_folder.zip",
          numbered(30) + [stored(b"game", b"a file")] + numbered(30, 30)
          + [stored(b"game/inside.txt", b"inside")] + numbered(30, 60))
write_zip("folder_then_file.zip",
          numbered(30) + [stored(b"game/inside.txt", b"inside")] + numbered(30, 30)
          + [stored(b"game", b"a file")] + numbered(30, 60))
