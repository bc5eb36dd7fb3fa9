#!/usr/bin/python3
"""Writes FITS test frames with astropy into FOLDER, each NAME.fits with
NAME.ima beside it: the samples a reader must give for it, computed here in
numpy from the stored values, as an IMA file (rows from the bottom one up,
per pixel blue, green, red as little-endian float32).

Physical values are float32(BZERO + BSCALE * stored) in double, or the stored
value rounded once to float32 when BZERO is 0 and BSCALE 1. Integer samples
equal to BLANK are NaN. A 2-D array with a Bayer pattern is demosaiced: each
missing colour is the mean of the samples of that colour among the eight
neighbours inside the picture, summed in double in row order.

Usage: make_fits_frames.py FOLDER
"""
import struct
import sys
from pathlib import Path

import numpy as np
from astropy.io import fits

RED, GREEN, BLUE = 2, 1, 0
BAYER_CELLS = {
    "RGGB": [[RED, GREEN], [GREEN, BLUE]],
    "BGGR": [[BLUE, GREEN], [GREEN, RED]],
    "GRBG": [[GREEN, RED], [BLUE, GREEN]],
    "GBRG": [[GREEN, BLUE], [RED, GREEN]],
}


def write_ima(path, picture):
    """picture[y][x][plane], y = 0 the top row."""
    height, width, _ = picture.shape
    with open(path, "wb") as out:
        out.write(b"IMA" + struct.pack("<ii", width, height))
        out.write(np.ascontiguousarray(picture[::-1]).astype("<f4").tobytes())


def physical(stored, header):
    bzero = float(header.get("BZERO", 0.0))
    bscale = float(header.get("BSCALE", 1.0))
    values = stored.astype(np.float64)
    if bzero != 0.0 or bscale != 1.0:
        values = bzero + bscale * values
    values = values.astype(np.float32)
    if "BLANK" in header and stored.dtype.kind in "iu":
        values[stored == header["BLANK"]] = np.nan
    return values


def bayer_colours(header, height, width):
    """The plane of the filter over each picture pixel: the pattern names the
    colours of the first two samples of the first two stored rows."""
    cells = np.array(BAYER_CELLS[header.get("BAYERPAT", header.get("COLORTYP"))])
    picture_rows = np.arange(height)
    stored_rows = picture_rows if top_down(header) else height - 1 - picture_rows
    rows = (stored_rows[:, None] + header.get("YBAYROFF", 0)) % 2
    columns = (np.arange(width)[None, :] + header.get("XBAYROFF", 0)) % 2
    return cells[rows, columns]


def demosaic(mono, colour):
    """mono[y][x] in picture order; returns picture[y][x][plane]."""
    height, width = mono.shape
    values = mono.astype(np.float64)
    picture = np.empty((height, width, 3), dtype=np.float32)
    for plane in range(3):
        mine = colour == plane
        padded_values = np.pad(np.where(mine, values, 0.0), 1)
        padded_present = np.pad(mine.astype(np.float64), 1)
        sums = np.zeros((height, width))
        counts = np.zeros((height, width))
        # Neighbours from the row above to the row below, left to right:
        # the order of the additions is part of the result.
        for dy in (-1, 0, 1):
            for dx in (-1, 0, 1):
                if dx == 0 and dy == 0:
                    continue
                sums += padded_values[1 + dy:1 + dy + height, 1 + dx:1 + dx + width]
                counts += padded_present[1 + dy:1 + dy + height, 1 + dx:1 + dx + width]
        with np.errstate(invalid="ignore", divide="ignore"):
            mean = (sums / counts).astype(np.float32)
        picture[..., plane] = np.where(mine, mono, mean)
    return picture


def top_down(header):
    return header.get("ROWORDER", "") == "TOP-DOWN"


def expected_picture(stored, header):
    values = physical(stored, header)
    planes = values if top_down(header) else values[..., ::-1, :]
    if stored.ndim == 3:
        return np.stack([planes[2], planes[1], planes[0]], axis=-1)
    if "BAYERPAT" in header or "COLORTYP" in header:
        return demosaic(planes, bayer_colours(header, *planes.shape))
    return np.stack([planes, planes, planes], axis=-1)


def main():
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(20241222)
    frames = {}
    height, width = 5, 7

    frames["uint8_mono"] = (rng.integers(0, 256, (height, width), dtype=np.uint8), {})
    frames["int16_bzero"] = (rng.integers(0, 65536, (height, width)).astype(np.uint16), {})
    frames["int32_mono"] = (rng.integers(-2**31, 2**31, (height, width), dtype=np.int64).astype(np.int32), {})
    floats = rng.normal(100.0, 30.0, (height, width)).astype(np.float32)
    floats[1, 2] = np.nan
    floats[2, 3] = np.inf
    floats[3, 4] = -0.0
    frames["float32_mono"] = (floats, {})
    frames["float64_mono"] = (rng.normal(0.0, 1e6, (height, width)), {})
    frames["float32_cube"] = (rng.normal(50.0, 10.0, (3, height, width)).astype(np.float32), {})
    frames["int16_cube"] = (rng.integers(0, 65536, (3, height, width)).astype(np.uint16), {})
    frames["uint8_cube_topdown"] = (rng.integers(0, 256, (3, height, width), dtype=np.uint8), {"ROWORDER": "TOP-DOWN"})
    frames["int16_topdown"] = (rng.integers(-32768, 32768, (height, width)).astype(np.int16), {"ROWORDER": "TOP-DOWN"})
    blanked = rng.integers(-100, 100, (height, width)).astype(np.int16)
    blanked[0, 0] = blanked[4, 6] = -32768
    frames["int16_blank"] = (blanked, {"BLANK": -32768})

    for pattern in BAYER_CELLS:
        for top_down in (False, True):
            cards = {"BAYERPAT": pattern}
            if top_down:
                cards["ROWORDER"] = "TOP-DOWN"
            name = "bayer_%s_%s" % (pattern.lower(), "topdown" if top_down else "bottomup")
            frames[name] = (rng.integers(0, 65536, (6, 8)).astype(np.uint16), cards)
    frames["bayer_colortyp_offsets"] = (rng.integers(0, 4096, (5, 7)).astype(np.uint16),
                                        {"COLORTYP": "GRBG", "XBAYROFF": 1, "YBAYROFF": 1})

    for name, (data, cards) in frames.items():
        hdu = fits.PrimaryHDU(data)
        for key, value in cards.items():
            hdu.header[key] = value
        hdu.writeto(folder / (name + ".fits"), overwrite=True)

    # Integer samples with a scale: the stored values are chosen, astropy
    # stores them through its own scaling, and the file is read back raw to
    # be sure of them.
    stored = rng.integers(-30000, 30000, (height, width)).astype(np.int16)
    hdu = fits.PrimaryHDU((10.0 + 0.5 * stored.astype(np.float64)))
    hdu.scale("int16", bscale=0.5, bzero=10.0)
    hdu.writeto(folder / "int16_bscale.fits", overwrite=True)

    for path in sorted(folder.glob("*.fits")):
        with fits.open(path, do_not_scale_image_data=True) as hdus:
            header = hdus[0].header
            raw = hdus[0].data.astype(hdus[0].data.dtype.newbyteorder("="))
        if path.stem == "int16_bscale":
            assert (raw == stored).all(), "astropy changed the stored samples"
        write_ima(path.with_suffix(".ima"), expected_picture(raw, header))


if __name__ == "__main__":
    main()
