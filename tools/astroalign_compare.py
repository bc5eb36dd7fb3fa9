#!/usr/bin/python3
"""Registers a sample night with astroalign (green plane, master dark
subtracted, refused pixels set to the frame's median) and prints its error
against DIR/truth.txt next to the error of a shift list of ours.

usage: /usr/bin/python3 astroalign_compare.py DIR SHIFTS KEPT
"""
import os
import sys

import astroalign
import numpy as np

REFUSE_LEVEL = 40.0


def read_ima(path):
    with open(path, "rb") as f:
        data = f.read()
    width, height = np.frombuffer(data, "<i4", 2, 3)
    samples = np.frombuffer(data, "<f4", int(width) * int(height) * 3, 11)
    # Rows are stored from the bottom up; flip to rows from the top.
    return samples.reshape(int(height), int(width), 3)[::-1].astype(np.float64)


def read_truth(path):
    lights, odd = [], set()
    for line in open(path):
        words = line.split()
        if words and words[0] == "light":
            lights.append((words[1], float(words[2]), float(words[3])))
        elif words and words[0] == "odd":
            odd.add(words[1])
    return lights, odd


def names(path):
    return open(path).read().split()


def errors(measured, lights, odd):
    """Per coordinate RMS, largest error of one light, count registered, wrong shifts."""
    sq, largest, count, wrong = 0.0, 0.0, 0, 0
    for name, dx, dy in lights[1:]:
        if name not in measured:
            continue
        if name in odd:
            wrong += 1
            continue
        ex, ey = measured[name][0] - dx, measured[name][1] - dy
        sq += ex * ex + ey * ey
        largest = max(largest, (ex * ex + ey * ey) ** 0.5)
        count += 1
    rms = (sq / (2 * count)) ** 0.5 if count else float("nan")
    return rms, largest, count, wrong


def astroalign_shifts(folder, lights):
    darks = [read_ima(os.path.join(folder, n)) for n in names(os.path.join(folder, "ListeDark.txt"))]
    master = np.mean(darks, axis=0) if darks else 0.0
    refused = (master >= REFUSE_LEVEL).any(axis=2) if darks else None

    def green(name):
        plane = (read_ima(os.path.join(folder, name)) - master)[:, :, 1]
        if refused is not None:
            plane[refused] = np.median(plane)
        return np.ascontiguousarray(plane)

    reference = green(lights[0][0])
    height, width = reference.shape
    centre = np.array([(width - 1) / 2.0, (height - 1) / 2.0])
    shifts = {lights[0][0]: (0.0, 0.0)}
    for name, _, _ in lights[1:]:
        try:
            transform, _ = astroalign.find_transform(green(name), reference)
        except Exception as failure:  # astroalign raises when it finds no transformation
            print(f"  astroalign: {name}: {type(failure).__name__}: {failure}")
            continue
        moved = transform(centre.reshape(1, 2))[0] - centre
        shifts[name] = (float(moved[0]), float(moved[1]))
    return shifts


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    folder, shifts_path, kept_path = sys.argv[1:]
    lights, odd = read_truth(os.path.join(folder, "truth.txt"))
    ours_values = [float(v) for v in open(shifts_path).read().split()]
    ours = {n: (ours_values[2 * k], ours_values[2 * k + 1]) for k, n in enumerate(names(kept_path))}
    theirs = astroalign_shifts(folder, lights)
    print(f"{folder}: {len(lights) - 1} lights after the reference, {len(odd)} that cannot be registered")
    print("             RMS per coordinate  largest   registered  wrong shifts")
    for label, measured in (("ours", ours), ("astroalign", theirs)):
        rms, largest, count, wrong = errors(measured, lights, odd)
        print(f"  {label:<10} {rms:10.4f} px {largest:10.4f} px {count:8d} {wrong:10d}")


if __name__ == "__main__":
    main()
