#!/usr/bin/env python3
"""Writes the small seed corpora in fuzz/corpus/ (run once; the output is committed)."""
import io
import os
import stat
import struct
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("latin-1"))


def hex_record(kind, address, payload):
    body = bytes([len(payload), (address >> 8) & 0xFF, address & 0xFF, kind]) + payload
    return ":" + body.hex().upper() + "%02X" % ((-sum(body)) & 0xFF) + "\r\n"


# HEX images: data into region 0, an extended address into the config region, junk types.
put("fuzz_hex_loader", "small.hex",
    hex_record(4, 0, b"\x00\x00") + hex_record(0, 0x0010, bytes(range(16))) + hex_record(1, 0, b""))
put("fuzz_hex_loader", "config.hex",
    hex_record(4, 0, b"\x00\x30") + hex_record(0, 0x0000, b"\x0f\x1e\x2d\x3c") + hex_record(1, 0, b""))
put("fuzz_hex_loader", "types.hex",
    hex_record(2, 0, b"\x10\x00") + hex_record(3, 0, b"\x00\x00\x00\x00") + hex_record(5, 0, b"\x00\x00\x10\x00")
    + hex_record(0, 0x1000, b"\xaa" * 32) + hex_record(1, 0, b""))
put("fuzz_hex_loader", "lf_only.hex", hex_record(0, 0x03F8, b"\x01" * 16).replace("\r\n", "\n") + ":\n:00000001FF")
put("fuzz_hex_loader", "bad_checksum.hex", ":0400000001020304F0\r\n:00000001FF\r\n")

# version.txt variants.
for name, text in [
    ("plain.txt", "Major=1\r\nMinor=62"),
    ("spaces.txt", "  major = 2 \n\tMINOR\t=\t5\n"),
    ("odd.txt", "Minor=300\nMajor=-1\nMinor=7abc\nMajor=\n=1\nMajor 1\n"),
    ("bom.txt", "\xef\xbb\xbfMajor=1\r\nMinor=2\r\n"),
    ("clamp.txt", "Major=99999999999999\nMinor=-99999999999\n"),
]:
    put("fuzz_version_text", name, text)

# Instrument listings (Windows-1251 bytes on the wire).
for name, text in [
    ("two.txt", "FWV.txt\nlayout.bin\n"),
    ("empties.txt", "\n\na\n\nb"),
    ("cyrillic.txt", "\xcc\xe5\xed\xfe.txt\nbtn01.bmp\n"),
    ("single.txt", "x"),
]:
    put("fuzz_split_listing", name, text)


# Archives: a good bundle, a deflated one, a folder entry and a link entry.
def archive(entries, method=zipfile.ZIP_STORED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method) as z:
        for entry in entries:
            if isinstance(entry, zipfile.ZipInfo):
                z.writestr(entry, b"target")
            else:
                z.writestr(entry[0], entry[1])
    return buf.getvalue()


bundle = [("version.txt", "Major=1\r\nMinor=2\r\n"), ("fw.hex", ":00000001FF\r\n"), ("gaLyxFiles/a.bin", b"\x01\x02")]
put("fuzz_zip_extract", "stored.zip", archive(bundle))
put("fuzz_zip_extract", "deflated.zip", archive(bundle + [("gaLyxFiles/z.bin", b"\x00" * 300)], zipfile.ZIP_DEFLATED))
link = zipfile.ZipInfo("gaLyxFiles/link")
link.create_system = 3
link.external_attr = (stat.S_IFLNK | 0o777) << 16
put("fuzz_zip_extract", "folder_link.zip", archive([("gaLyxFiles/", b""), link, ("../up.txt", b"u")]))
put("fuzz_zip_extract", "empty.zip", archive([]))

# Bootloader query answers: 65 bytes, report id first.
def query(family, per_packet, regions):
    body = bytes([0, 2, per_packet, family])
    for kind, address, size in regions:
        body += struct.pack("<BII", kind, address, size)
    body += b"\xff"
    return body + bytes(65 - len(body))


put("fuzz_query_answer", "family1.bin", query(1, 56, [(1, 0x1000, 0x7000), (3, 0x300000, 14)]))
put("fuzz_query_answer", "family2.bin", query(2, 56, [(1, 0x1000, 0x1000), (2, 0x7F0000, 0x100), (3, 0xF80000, 0x18)]))
put("fuzz_query_answer", "six.bin", query(1, 58, [(1, i * 0x100, 0x80) for i in range(6)]))
