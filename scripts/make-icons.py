"""Draws the program's icon (a soft orange disc with a light spark) at the sizes the
window, the About dialog and installers use. Run once; the outputs are committed."""
import math
import struct
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def png(size):
    rows = []
    c = (size - 1) / 2
    r = size * 0.46
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            d = math.hypot(x - c, y - c)
            a = max(0.0, min(1.0, r - d + 0.5))
            t = y / max(1, size - 1)
            red, green, blue = 251, int(146 - 40 * t), int(60 + 80 * t)
            # a four-pointed spark in the middle
            sx, sy = abs(x - c) / r, abs(y - c) / r
            if sx * sy < 0.012 and sx + sy < 0.75:
                red, green, blue = 255, 247, 237
            row += bytes([red, green, blue, int(255 * a)])
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(sizes):
    images = [png(s) for s in sizes]
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for s, data in zip(sizes, images):
        entries += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return head + entries + b"".join(images)


out = ROOT / "icons" / "velmo"
out.mkdir(parents=True, exist_ok=True)
(out / "32x32.png").write_bytes(png(32))
(out / "128x128.png").write_bytes(png(128))
(out / "128x128@2x.png").write_bytes(png(256))
(out / "icon.ico").write_bytes(ico([16, 24, 32, 48, 64, 128, 256]))
(ROOT / "public" / "favicon.ico").write_bytes(ico([16, 32, 64]))
