#!/usr/bin/python3
"""Checks a written FITS float cube against the IMA image it was made from:
astropy must read a BITPIX -32 cube of three planes (red, green, blue) whose
rows, from the bottom one up, hold exactly the IMA file's floats (bit for
bit, NaN included), and fitsverify must find no warning and no error.

Usage: check_fits_output.py FILE.fits FILE.ima
Exit status 0 when every check passes; otherwise 1, with the reasons on
standard error.
"""
import struct
import subprocess
import sys

import numpy as np
from astropy.io import fits


def read_ima(path):
    """Returns the samples as [row from the bottom][x][plane 0, 1, 2]."""
    with open(path, "rb") as source:
        data = source.read()
    width, height = struct.unpack_from("<ii", data, 3)
    samples = np.frombuffer(data, dtype="<f4", count=width * height * 3, offset=11)
    return samples.reshape(height, width, 3)


def check(fits_path, ima_path):
    faults = []
    expected = read_ima(ima_path)
    with fits.open(fits_path, do_not_scale_image_data=True) as hdus:
        if len(hdus) != 1:
            faults.append("%d HDUs instead of the primary array alone" % len(hdus))
        header = hdus[0].header
        for key, value in (("BITPIX", -32), ("NAXIS", 3), ("NAXIS3", 3),
                           ("NAXIS1", expected.shape[1]), ("NAXIS2", expected.shape[0])):
            if header.get(key) != value:
                faults.append("%s is %r, not %r" % (key, header.get(key), value))
        for key in ("CREATOR", "DATE"):
            if key not in header:
                faults.append("no %s card" % key)
        for key in ("BZERO", "BSCALE", "BLANK", "ROWORDER"):
            if key in header:
                faults.append("unexpected %s card" % key)
        data = hdus[0].data
        if not faults:
            written = np.ascontiguousarray(data).astype(">f4").view(">u4")
            wanted = np.stack([expected[..., 2], expected[..., 1], expected[..., 0]]).astype("<f4").view("<u4")
            differing = int(np.count_nonzero(written != wanted))
            if differing:
                faults.append("%d samples differ from the IMA file's" % differing)

    verify = subprocess.run(["/usr/bin/fitsverify", fits_path], capture_output=True, text=True)
    if "Verification found 0 warning(s) and 0 error(s)" not in verify.stdout:
        faults.append("fitsverify:\n" + verify.stdout + verify.stderr)
    return faults


def main():
    faults = check(sys.argv[1], sys.argv[2])
    for fault in faults:
        print(fault, file=sys.stderr)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
