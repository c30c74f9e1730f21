"""The workload: a Mandelbrot set's escape counts, by tiles, and the PNG they make.

Tiles inside the set cost the full iteration count and tiles outside almost
nothing, so the tasks are uneven and load balance shows. A tile is the tuple
(width, height, max_iter, x0, y0, x1, y1): the whole image's size, the
iteration limit and the tile's pixel rectangle [x0, x1) x [y0, y1).
"""

import hashlib
import struct
import zlib

__all__ = ["X_MIN", "X_MAX", "Y_MIN", "Y_MAX", "render_tile", "make_tiles", "assemble", "digest", "write_png"]

# The view: the whole set, with the bulb and the cardioid in the middle; the
# image's height is four fifths of its width, the view's own proportions.
X_MIN, X_MAX, Y_MIN, Y_MAX = -2.2, 0.8, -1.2, 1.2


def render_tile(job):
    """Escape counts (0 inside the set, else 1..255) of one tile's pixels, row by row, as bytes."""
    width, height, max_iter, x0, y0, x1, y1 = job
    # The floats the loops use, as locals this thread makes. A float literal
    # or a module global is one object, made by another thread (the one that
    # compiled or imported the module), and on free-threaded 3.14 each use of
    # one in an expression takes and drops a reference on it: from any thread
    # but its maker, that is the shared reference count, one atomic cache line
    # that every thread writes. With the literals in the loop, 8 threads spent
    # 4-5 times the CPU time of one on the same pixels; with these locals,
    # about the same as one. Arithmetic makes a new float (float() of a float
    # returns that very object); the values, and so the pixels, are the same.
    two, four = float(2), float(4)
    half = 1 / two
    x_min, y_min = X_MIN + 0.0, Y_MIN + 0.0
    dx = (X_MAX - x_min) / width
    dy = (Y_MAX - y_min) / height
    out = bytearray((x1 - x0) * (y1 - y0))
    k = 0
    for py in range(y0, y1):
        ci = y_min + (py + half) * dy
        for px in range(x0, x1):
            cr = x_min + (px + half) * dx
            zr = zi = 0.0
            n = 0
            while n < max_iter:
                zr2 = zr * zr
                zi2 = zi * zi
                if zr2 + zi2 > four:
                    break
                zi = two * zr * zi + ci
                zr = zr2 - zi2 + cr
                n += 1
            out[k] = 0 if n == max_iter else 1 + n % 255
            k += 1
    return bytes(out)


def make_tiles(width, height, side, max_iter):
    """Square tiles of `side` pixels (cut short at the right and bottom edges), in row-major order."""
    return [
        (width, height, max_iter, x, y, min(x + side, width), min(y + side, height))
        for y in range(0, height, side)
        for x in range(0, width, side)
    ]


def assemble(tiles, results, width, height):
    """The whole image's escape counts, row by row, from each tile's."""
    image = bytearray(width * height)
    for (_, _, _, x0, y0, x1, y1), pixels in zip(tiles, results):
        w = x1 - x0
        for row in range(y1 - y0):
            start = (y0 + row) * width + x0
            image[start : start + w] = pixels[row * w : (row + 1) * w]
    return bytes(image)


def digest(pixels):
    """The SHA-256 of the escape counts, in hex."""
    return hashlib.sha256(pixels).hexdigest()


def write_png(path, image, width, height):
    """A colour PNG of the escape counts, written with zlib alone."""
    palette = bytearray()
    for n in range(256):
        if n == 0:
            palette += b"\x00\x00\x00"
        else:
            t = (n % 64) / 64
            palette += bytes(
                (int(9 * (1 - t) * t**3 * 255), int(15 * (1 - t) ** 2 * t**2 * 255), int(8.5 * (1 - t) ** 3 * t * 255))
            )
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for v in image[y * width : (y + 1) * width]:
            raw += palette[3 * v : 3 * v + 3]

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(bytes(raw), 6)))
        f.write(chunk(b"IEND", b""))
