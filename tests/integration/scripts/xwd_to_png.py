"""Converts an X window dump of a 24- or 32-bit TrueColor screen (as Xvfb's
-fbdir keeps it) to a PNG: xwd_to_png.py IN.xwd OUT.png"""
import struct
import sys
import zlib


def main(source, target):
    data = open(source, "rb").read()
    header_size, version = struct.unpack(">II", data[:8])
    if version != 7:
        sys.exit(f"{source}: not an X11 window dump (version {version})")
    fields = struct.unpack(">25I", data[:100])
    width, height = fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    red_mask, green_mask, blue_mask = fields[15], fields[16], fields[17]
    colormap_entries = fields[19]
    if bits_per_pixel != 32:
        sys.exit(f"{source}: {bits_per_pixel} bits per pixel, only 32 are read here")
    pixels = header_size + 12 * colormap_entries
    order = "<" if byte_order == 0 else ">"
    shifts = [(mask, (mask & -mask).bit_length() - 1) for mask in (red_mask, green_mask, blue_mask)]
    rows = bytearray()
    for y in range(height):
        line = data[pixels + y * bytes_per_line : pixels + y * bytes_per_line + 4 * width]
        rows.append(0)  # filter: none
        for (value,) in struct.iter_unpack(order + "I", line):
            rows.extend((value & mask) >> shift for mask, shift in shifts)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b"")
    open(target, "wb").write(png)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: xwd_to_png.py IN.xwd OUT.png")
    main(sys.argv[1], sys.argv[2])
