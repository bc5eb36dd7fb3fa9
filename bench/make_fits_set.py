#!/usr/bin/python3
"""Writes the benchmark's IMA night again as 16-bit FITS frames, as a camera's
capture program writes them: each IMA frame FOLDER_IN/NAME.ima becomes
FOLDER_OUT/NAME.fits, an RGB cube of unsigned 16-bit integers (stored with
BZERO 32768) holding the same whole values, red, green, blue, bottom row
first; the four lists, and the flats' two when the night has them, are
copied with the names changed.

Usage: make_fits_set.py FOLDER_IN FOLDER_OUT
"""
import os
import struct
import sys

import numpy as np
from astropy.io import fits


def convert(source, target):
    with open(source, "rb") as frame:
        data = frame.read()
    width, height = struct.unpack_from("<ii", data, 3)
    samples = np.frombuffer(data, dtype="<f4", count=width * height * 3, offset=11).reshape(height, width, 3)
    if not np.all(samples == np.round(samples)) or samples.min() < 0 or samples.max() > 65535:
        sys.exit("%s holds values that 16-bit integers cannot" % source)
    # Stored rows from the bottom one up, as IMA and FITS both keep them; planes red, green, blue.
    cube = np.ascontiguousarray(samples[:, :, ::-1].transpose(2, 0, 1)).astype(np.uint16)
    fits.PrimaryHDU(cube).writeto(target, overwrite=True)


def main():
    source_folder, target_folder = sys.argv[1], sys.argv[2]
    os.makedirs(target_folder, exist_ok=True)
    for list_name in ("ListeImage.txt", "OffSetImage.txt", "ListeDark.txt", "OffSetDark.txt", "ListeFlat.txt",
                      "ListeDarkFlat.txt"):
        if list_name in ("ListeFlat.txt", "ListeDarkFlat.txt") and not os.path.exists(
                os.path.join(source_folder, list_name)):
            continue
        with open(os.path.join(source_folder, list_name)) as source:
            text = source.read()
        if list_name.startswith("Liste"):
            names = text.split()
            for name in names:
                convert(os.path.join(source_folder, name), os.path.join(target_folder, name[:-4] + ".fits"))
            text = "".join(name[:-4] + ".fits\n" for name in names)
        with open(os.path.join(target_folder, list_name), "w") as target:
            target.write(text)


if __name__ == "__main__":
    main()
