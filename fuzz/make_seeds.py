#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into OUTPUT/<target>/.

The seeds are small valid files of both formats (IMA, and BMP with each
accepted information header, bottom-up and top-down, with a gap before the
pixel array), a few files cut or bent in the ways real files are, and the
list texts the stacker reads. Usage: make_seeds.py OUTPUT
"""

import math
import os
import struct
import sys

NAN = float("nan")
INF = float("inf")


def ima(width, height, sample=None, tail=b""):
    """An IMA file; sample(p, x, y) gives the float of plane p at (x, y)."""
    if sample is None:
        sample = lambda p, x, y: float((p * 7 + x * 3 + y * 5) % 256)
    out = bytearray(b"IMA" + struct.pack("<ii", width, height))
    for y in range(height - 1, -1, -1):
        for x in range(width):
            for p in range(3):
                out += struct.pack("<f", sample(p, x, y))
    return bytes(out) + tail


def bmp(width, height, info_size=40, top_down=False, gap=0, bits=24, compression=0, offset=None):
    """A 24-bit BMP file with the given information header size and row order."""
    padding = width % 4
    stride = 3 * width + padding
    pixels = bytearray()
    rows = range(height) if top_down else range(height - 1, -1, -1)
    for y in rows:
        for x in range(width):
            for p in range(3):
                pixels.append((p * 40 + x * 9 + y * 17) % 256)
        pixels += bytes(padding)
    header_end = 14 + info_size
    if offset is None:
        offset = header_end + gap
    info = struct.pack("<IiiHHIIiiII", info_size, width, -height if top_down else height, 1, bits,
                       compression, stride * height, 4724, 4724, 0, 0)
    info += bytes(info_size - len(info))
    file_header = b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset)
    body = file_header + info
    body += bytes(max(0, offset - len(body)))
    return bytes(body) + bytes(pixels)


def special_sample(p, x, y):
    values = [0.0, -0.0, NAN, INF, -INF, 1e30, -1e-30, 255.0, 32756.0, -32756.0, 0.5, 3.25]
    return values[(p + 3 * x + 5 * y) % len(values)]


def image_seeds():
    """Valid and nearly valid files of both formats, by name."""
    seeds = {
        "ima-1x1": ima(1, 1),
        "ima-2x2": ima(2, 2),
        "ima-3x2-special": ima(3, 2, special_sample),
        "ima-5x3": ima(5, 3),
        "ima-16x4": ima(16, 4),
        "ima-21x3-special": ima(21, 3, special_sample),
        "ima-with-tail": ima(2, 1, tail=b"tail bytes"),
        "ima-header-only": b"IMA" + struct.pack("<ii", 0, 0),
        "ima-cut": ima(2, 2)[:-5],
        "ima-wrong-magic": b"XYZ" + ima(1, 2)[3:],
        "ima-huge-header": b"IMA" + struct.pack("<ii", 0x7FFFFFFF, 0x7FFFFFFF) + bytes(12),
    }
    for width in range(1, 6):
        seeds["bmp-40-%dx2" % width] = bmp(width, 2)
    for info_size in (52, 56, 108, 124):
        seeds["bmp-%d-3x2" % info_size] = bmp(3, 2, info_size=info_size)
    seeds["bmp-40-top-down-3x3"] = bmp(3, 3, top_down=True)
    seeds["bmp-124-top-down-2x2"] = bmp(2, 2, info_size=124, top_down=True)
    seeds["bmp-40-gap-1024"] = bmp(2, 2, gap=1024)
    seeds["bmp-40-gap-3"] = bmp(1, 1, gap=3)
    seeds["bmp-8-bits"] = bmp(4, 2, bits=8)
    seeds["bmp-32-bits"] = bmp(2, 2, bits=32)
    seeds["bmp-rle"] = bmp(2, 2, compression=1)
    seeds["bmp-header-12"] = b"BM" + struct.pack("<IHHI", 26 + 8, 0, 0, 26) + struct.pack("<IHHHH", 12, 2, 1, 1, 24) + bytes(8)
    seeds["bmp-offset-inside-headers"] = bmp(1, 1, offset=40)
    seeds["bmp-cut"] = bmp(5, 3)[:-1]
    seeds["bmp-height-int-min"] = bmp(1, 1)[:22] + struct.pack("<i", -0x80000000) + bmp(1, 1)[26:]
    seeds["bmp-only-magic"] = b"BM"
    seeds["bmp-with-tail"] = bmp(3, 2) + b"tail bytes"
    seeds["bmp-top-down-wide"] = bmp(21, 3, top_down=True)
    return seeds


def write_corpus(folder, seeds):
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


def list_seeds():
    return {
        "one-per-line": b"a\nb\n",
        "two-on-a-line": b"a b",
        "crlf": b"a\r\nb\r\n",
        "blank-lines": b"\n\n  a\t\n\n\nb\n\n",
        "no-final-line-end": b"a",
        "long-name": b"x" * 600 + b"\n",
        "nul-byte": b"a\x00b\nc\n",
        "vertical-tab-form-feed": b"a\vb\fc",
        "empty": b"",
        "only-white-space": b" \t\r\n\v\f",
        "high-bytes": "éè\xa0name\n".encode("utf-8"),
    }


def shift_seeds():
    return {
        "pairs": b"0 0\n0.5 -1.25\n",
        "crlf": b"0.5 1.2\r\n-2.3 3.9\r\n",
        "cut-pair": b"1.5 2.5\n3.5",
        "special": b"nan inf\n-inf 0x1p4\ninfinity -nan\n",
        "huge": b"1e30 -1e30\n2147483647 -2147483648\n2147483648 0\n",
        "exponents": b"1e-45 -1e-45\n1E2 +3.e1\n.5 -.5\n",
        "comma": b"0,5 1,5\n",
        "text-ends": b"1 2\nabc 3 4\n",
        "sign-only": b"- 1\n+",
        "hex": b"0x10 0X1P-2\n0x.8p1 -0x1p31\n",
        "tiny-negative": b"-1e-10 -0.00000001\n",
        "empty": b"",
        "triples": b"0 0 0\n1.5 -2.25 180\n-0.5 3 0.7\n",
        "triple-cut-at-angle": b"0 0 0\n1 2",
        "angle-special": b"0 0 nan\n1 1 inf\n",
    }


def stacker_run_seeds():
    """Whole-run inputs: parts separated by the marker, in the order the
    target takes them (arguments, four lists, two images)."""
    marker = b"\n@@\n"

    def run(arguments, lights, light_shifts, darks, dark_shifts, image_a, image_b):
        return marker.join([arguments, lights, light_shifts, darks, dark_shifts, image_a, image_b])

    a_bmp = bmp(3, 2)
    b_ima = ima(2, 3, special_sample)
    return {
        "road": run(b"50 200", b"a\nb\n", b"0 0\n0.5 -1.25\n", b"a\n", b"0 0\n", a_bmp, bmp(3, 2, top_down=True)),
        "mixed-kinds-diagnostics": run(b"100 10 -d", b"a b", b"0 0 1.5 2.5", b"b", b"-1 -1", a_bmp, b_ima),
        "empty-lists": run(b"1 1", b"", b"", b"", b"", a_bmp, b_ima),
        "shift-list-longer": run(b"60 250", b"a", b"0 0\n3 4\n-2 -1\n", b"", b"7 0", a_bmp, b_ima),
        "shift-list-shorter": run(b"60 250", b"a a a", b"0.25 0.75", b"b", b"", a_bmp, b_ima),
        "hot-pixels": run(b"30 20", b"a", b"0 0", b"b b", b"0 0 1 0", bmp(8, 4), ima(8, 4, lambda p, x, y: 300.0 if x == 3 else 1.0)),
        "invalid-shift": run(b"50 200", b"a", b"nan 0", b"", b"", a_bmp, b_ima),
        "zero-threshold": run(b"0 200", b"a", b"0 0", b"", b"", a_bmp, b_ima),
        "missing-image": run(b"50 200", b"a c", b"0 0", b"", b"", a_bmp, b_ima),
        "folder-image": run(b"50 200", b"d", b"0 0", b"", b"", a_bmp, b_ima),
        "fraction-rounds-to-one": run(b"50 200", b"a", b"-1e-10 -1e-10", b"a", b"0 0", a_bmp, b_ima),
        "seventh-not-switch": run(b"50 200 -x", b"a", b"0 0", b"", b"", a_bmp, b_ima),
        "one-word-too-many": run(b"50 200 -d -d", b"a", b"0 0", b"", b"", a_bmp, b_ima),
        "output-listed": run(b"50 200", b"out.ima a", b"0 0 1 1", b"", b"", a_bmp, b_ima),
        "fits-light": run(b"50 200", b"a b", b"0 0 0.5 0.5", b"b", b"0 0", a_bmp, fits_seeds()["mono_uint16"]),
        "bayer-dark": run(b"50 200", b"a", b"0 0", b"b", b"0 0", a_bmp, fits_seeds()["bayer_rggb_uint8"]),
        "rejection-winsorized": run(b"--rejection winsorized 50 200 -d", b"a b a b a b a b a", b"0 0 0.5 0.5 1 1 0 1",
                                    b"", b"", a_bmp, b_ima),
        "rejection-sigma-scale": run(b"--rejection sigma --kappa 2 --normalise scale 50 200", b"a b a b a b a b",
                                     b"0 0 -0.25 0.75", b"b", b"0 0", a_bmp, b_ima),
        "rejection-minmax-weights": run(b"--rejection minmax --minmax 2 --weights noise 50 200 -d",
                                        b"a b a b a b a b a b", b"0 0 1.5 0.5", b"", b"", a_bmp, b_ima),
        "rejection-too-few": run(b"--rejection sigma 50 200 -d", b"a b", b"0 0", b"", b"", a_bmp, b_ima),
        "rejection-minmax-too-many": run(b"--rejection minmax --minmax 4 50 200", b"a a a a a a a a", b"0 0",
                                         b"", b"", a_bmp, b_ima),
        "rejection-bad-kappa": run(b"--kappa -1 50 200", b"a", b"0 0", b"", b"", a_bmp, b_ima),
        "rejection-esd-small-budget": run(b"--rejection esd --esd-outliers 0.4 --memory 1 50 200 -d",
                                          b"a b a b a b a b a", b"0 0 0.5 0.5 1 1 0 1", b"", b"", a_bmp, b_ima),
        "rejection-linear-kappas": run(b"--rejection linear --kappa-low 2 --kappa-high 4 50 200",
                                       b"a b a b a b a", b"0 0 0.25 0.5", b"b", b"0 0", a_bmp, b_ima),
        "rejection-percentile": run(b"--rejection percentile --percentile-low 0.1 --percentile-high 0.3 50 200 -d",
                                    b"a b a b", b"0 0 1 1", b"", b"", a_bmp, b_ima),
        "flats": run(b"--flats darks.txt --flat-darks dshifts.txt 50 200 -d", b"a", b"0 0", b"a", b"b", a_bmp,
                     bmp(3, 2)),
        "flat-floor-dark-scale": run(b"--flat-min 0.9 --flats darks.txt 50 200 -d", b"a a", b"0 0 0.5 0.5", b"a",
                                     b"", a_bmp, b_ima),
        "dark-scale-auto": run(b"--bias dshifts.txt --dark-scale auto 50 200", b"a", b"0 0", b"a", b"a", a_bmp,
                               b_ima),
        "flats-of-another-size": run(b"--flats dshifts.txt 50 200", b"a", b"0 0", b"", b"b", a_bmp, b_ima),
        "unknown-option": run(b"--flat x 50 200", b"a", b"0 0", b"", b"", a_bmp, b_ima),
        "bias-alone": run(b"--bias darks.txt 50 200", b"a", b"0 0", b"a", b"", a_bmp, b_ima),
        # "--rotation --" closes the options: the target takes each option with the word after it.
        "rotation-half-turn-rejection": run(b"--rejection winsorized --rotation -- 50 200 -d", b"a b a b a b a b a",
                                            b"0 0 0\n0.5 0.5 180\n1 1 -180\n0 1 0\n0.25 0 180\n", b"", b"",
                                            a_bmp, b_ima),
        "rotation-turned-rejection": run(b"--rejection sigma --rotation -- 50 200", b"a a a a a a a a",
                                         b"0 0 0\n1 0 180\n0 1 37.5\n", b"a", b"0 0", a_bmp, b_ima),
        "bayer-rejection": run(b"--rejection sigma --normalise scale 50 200 -d", b"b b b b b b b b",
                               b"0 0 1 0 0 1 1 1", b"b", b"0 0", a_bmp, fits_seeds()["bayer_rggb_uint8"]),
        "bayer-half-turn-rejection": run(b"--rejection winsorized --rotation -- 50 200 -d", b"b b b b b b b b",
                                         b"0 0 0\n1 0 180\n0 1 0\n1 1 -180\n", b"b", b"0 0", a_bmp,
                                         fits_seeds()["bayer_rggb_uint8"]),
    }


def aligner_run_seeds():
    """Registration runs: the options and thresholds (and "k" for a kept
    list), the light list, the dark list and two frames "a" and "b",
    separated by the marker. The frames hold a few round stars, b's displaced
    by (1.3, -0.7). The turned frames are larger, with more stars, as
    triangles need, and a little noise, so that they register; b is turned
    about the frame's centre by 180 degrees or by 2 degrees."""
    marker = b"\n@@\n"
    stars = [(9.0, 8.0, 120.0), (30.5, 11.25, 90.0), (20.0, 27.5, 150.0), (40.0, 30.0, 70.0), (12.5, 33.0, 100.0)]
    # At least 13 pixels apart, so that no star lies in another's measuring
    # window, and below the level at which an IMA sample may be clipped.
    turned_stars = [(23.22, 15.09, 130.0), (11.4, 33.19, 215.0), (35.39, 50.76, 165.0), (35.12, 26.64, 170.0),
                    (10.19, 48.35, 190.0), (40.05, 12.84, 220.0), (45.34, 40.85, 175.0), (51.86, 27.82, 120.0),
                    (26.13, 39.43, 105.0), (53.8, 11.79, 140.0)]

    def field(dx, dy, angle=0.0, field_stars=stars, width=48, height=40, noise=0.0):
        """The frame whose pixel (x, y) lands on the reference at
        R(angle) ((x, y) - c) + c + (dx, dy), c the frame's centre; noise is
        the spread of a fixed pseudo-random sequence added to every sample."""
        cx, cy = (width - 1) / 2.0, (height - 1) / 2.0
        turn = math.radians(angle)
        cos_a, sin_a = math.cos(turn), math.sin(turn)
        placed = []
        for (sx, sy, peak) in field_stars:
            ux, uy = sx - cx - dx, sy - cy - dy
            placed.append((cos_a * ux + sin_a * uy + cx, -sin_a * ux + cos_a * uy + cy, peak))

        def sample(p, x, y):
            value = 10.0 + noise * ((((x * 7919 + y * 104729 + p * 1299709) * 2654435761) % 4096) / 4096.0 - 0.5)
            for (px, py, peak) in placed:
                r2 = (x - px) ** 2 + (y - py) ** 2
                value += peak * math.exp(-r2 / (2 * 1.3 ** 2))
            return value
        return ima(width, height, sample)

    a = field(0.0, 0.0)
    b = field(1.3, -0.7)
    dark = ima(48, 40, lambda p, x, y: 2.0)

    def turned(dx, dy, angle):
        return field(dx, dy, angle, turned_stars, 64, 62, 6.0)

    rich = turned(0.0, 0.0, 0.0)
    flipped = turned(2.5, -1.5, 180.0)
    two_degrees = turned(-1.25, 0.75, 2.0)
    blank = ima(64, 62, lambda p, x, y: 2.0)

    def run(arguments, lights, darks, image_a, image_b):
        return marker.join([arguments, lights, darks, image_a, image_b])

    return {
        "two-frames": run(b"50 200", b"a\nb\n", b"", a, b),
        "kept-list": run(b"50 200 k", b"a b a", b"", a, b),
        "with-dark": run(b"50 200", b"a b", b"b", a, dark),
        "blank-frame": run(b"50 200 k", b"a b", b"", a, dark),
        "zero-threshold": run(b"0 200", b"a b", b"", a, b),
        "missing-frame": run(b"50 200", b"a c", b"", a, b),
        "empty-lists": run(b"50 200", b"", b"", a, b),
        "rotation-flipped": run(b"--rotation 50 2000", b"a\nb\n", b"", rich, flipped),
        "rotation-two-degrees": run(b"--rotation 50 2000 k", b"a b a", b"", rich, two_degrees),
        "rotation-reference": run(b"--rotation --reference b 50 2000 k", b"a b", b"", rich, flipped),
        "rotation-blank-frame": run(b"--rotation 50 2000 k", b"a b", b"", rich, blank),
        "rotation-few-stars": run(b"--rotation 50 200 k", b"a b", b"", a, b),
        "rotation-translation-only": run(b"50 2000 k", b"a b", b"", rich, two_degrees),
        "reference-unlisted": run(b"--reference c 50 200", b"a b", b"", a, b),
        "reference-second": run(b"--reference b 50 200", b"a b", b"", a, b),
    }


def converter_run_seeds():
    """What the user types, the marker, then the IMA file."""
    marker = b"\n@@\n"
    files = {"plain": ima(3, 2), "special": ima(3, 2, special_sample), "tiny": ima(1, 1), "cut": ima(2, 2)[:-3],
             "wide": ima(19, 3, lambda p, x, y: (x * 37 + y * 11 + p * 5) % 300 - 20.0),
             "nan-first": ima(9, 2, lambda p, x, y: NAN if x == y == 0 else float(x - y)),
             "signed-zeros": ima(9, 2, lambda p, x, y: -0.0 if (x + p) % 2 else 0.0)}
    answers = {"0-255": b"0\n255\n", "colons": b"0:\n255:\n", "nan": b"nan\nnan\n", "inf": b"-inf\ninf\n",
               "equal": b"5 5", "reversed": b"255 0", "huge": b"1e39 -1e39", "hex": b"0x1p4 0x1p8",
               "letters": b"abc", "one-answer": b"12", "empty": b""}
    files["fits-cube"] = fits_seeds()["cube_float32_topdown"]
    seeds = {}
    for file_name, data in files.items():
        for answer_name, typed in answers.items():
            seeds["%s-%s" % (file_name, answer_name)] = typed + marker + data
    return seeds


def fits_seeds():
    """The FITS frames kept beside this script, one of each form."""
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds", "fits")
    seeds = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as frame:
            seeds[os.path.splitext(name)[0]] = frame.read()
    return seeds


def main():
    output = sys.argv[1]
    images = image_seeds()
    write_corpus(os.path.join(output, "bmp_header"), images)
    write_corpus(os.path.join(output, "ima_header"), images)
    write_corpus(os.path.join(output, "probe"), dict(images, **{
        "bm": b"BM", "ima": b"IMA", "im": b"IM", "lower-case": b"ima", "empty": b"", "b": b"B"}))
    write_corpus(os.path.join(output, "image_list"), list_seeds())
    write_corpus(os.path.join(output, "shift_list"), shift_seeds())
    write_corpus(os.path.join(output, "stacker_run"), stacker_run_seeds())
    write_corpus(os.path.join(output, "converter_run"), converter_run_seeds())
    write_corpus(os.path.join(output, "fits_header"), fits_seeds())
    write_corpus(os.path.join(output, "aligner_run"), aligner_run_seeds())


if __name__ == "__main__":
    main()
