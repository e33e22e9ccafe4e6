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
