#include "image_checks.h"

#include "bmp_format.h"
#include "fuzz_harness.h"
#include "ima_format.h"
#include "raw_format.h"
#include "reference_layout.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A NaN payload no reader produces from a BMP byte and no IMA seed holds.
constexpr std::uint32_t UntouchedBits = 0x7fa5a5a5u;

const char* KindName(ImageKind kind) {
  if (kind == ImageKind::Fits) return "FITS";
  return kind == ImageKind::Bmp ? "BMP" : "IMA";
}

std::string SampleText(int p, std::int32_t x, std::int32_t y) {
  return "plane " + std::to_string(p) + " at " + std::to_string(x) + ", " + std::to_string(y);
}

std::string LayoutText(const StoredLayout& layout) {
  return std::to_string(layout.width) + " x " + std::to_string(layout.height) + ", offset " +
         std::to_string(layout.pixelOffset) + ", row " + std::to_string(layout.rowBytes) +
         (layout.topDown ? ", top-down" : ", bottom-up");
}

void CheckSameLayout(const StoredLayout& layout, const ReferenceLayout& expected) {
  if (layout.width != expected.width || layout.height != expected.height ||
      layout.pixelOffset != expected.pixelOffset || layout.rowBytes != expected.rowBytes ||
      layout.topDown != expected.topDown) {
    FuzzFinding("the layout differs from the rules", LayoutText(layout));
  }
}

void CheckVerdict(FileError error, const ReferenceLayout& expected, const char* what) {
  if (error == expected.verdict) return;
  FuzzFinding(what, "error " + std::to_string(static_cast<int>(error)) + " instead of " +
                        std::to_string(static_cast<int>(expected.verdict)));
}

// The header parser alone, on the bytes in memory, the input's length as the file's.
void CheckParsedHeader(ImageKind kind, const std::uint8_t* data, std::size_t size, const ReferenceLayout& expected) {
  StoredLayout layout;
  const std::int64_t length = static_cast<std::int64_t>(size);
  const FileError error = kind == ImageKind::Bmp ? ParseBmpHeader(data, length, length, &layout)
                                                 : ParseImaHeader(data, length, length, &layout);
  CheckVerdict(error, expected, "the header parser's verdict differs from the rules");
  if (error == FileError::None) CheckSameLayout(layout, expected);
}

// The float bits of sample p of pixel x in a stored row: a BMP byte's value, an IMA float's bits.
std::uint32_t StoredSampleBits(ImageKind kind, const std::uint8_t* row, int p, std::int32_t x) {
  if (kind == ImageKind::Bmp) return FloatBits(static_cast<float>(row[3 * static_cast<std::int64_t>(x) + p]));
  std::uint32_t bits;
  std::memcpy(&bits, row + 12 * static_cast<std::int64_t>(x) + 4 * p, sizeof bits);
  return bits;
}

// Every row, in pieces of 1, 2, 3, ... rows, each into a buffer of exactly its size.
void CheckStoredRows(const StoredImage& image, const std::uint8_t* file, const ReferenceLayout& expected) {
  const StoredLayout& layout = image.layout;
  std::int32_t first = 0;
  for (std::int32_t piece = 1; first < layout.height; ++piece) {
    const std::int32_t count = std::min(piece, layout.height - first);
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(count * layout.rowBytes));
    std::vector<std::uint8_t> scratch(static_cast<std::size_t>(StoredRowsScratchBytes(image, count)));
    if (!ReadStoredRows(image, first, count, rows.data(), scratch.data())) {
      FuzzFinding("rows the file holds could not be read", std::to_string(first) + " + " + std::to_string(count));
    }
    for (std::int32_t y = first; y < first + count; ++y) {
      const std::uint8_t* row = StoredRowOf(layout, first, count, rows.data(), y);
      for (std::int32_t x = 0; x < layout.width; ++x) {
        for (int p = 0; p < PlaneCount; ++p) {
          if (StoredSampleBits(image.kind, row, p, x) != ReferenceSampleBits(image.kind, file, expected, p, x, y)) {
            FuzzFinding("a stored row holds a wrong sample", SampleText(p, x, y));
          }
        }
      }
    }
    first += count;
  }
}

// The whole image into a target of its size whose samples are first marked;
// when the file still holds the pixels, every sample must be the reference's.
void CheckWholeImage(const StoredImage& image, const std::uint8_t* file, const ReferenceLayout& expected,
                     bool fileHoldsPixels) {
  const StoredLayout& layout = image.layout;
  FloatImage target;
  if (!AllocateImage(layout.width, layout.height, &target)) FuzzFinding("cannot allocate the target", LayoutText(layout));
  float untouched;
  std::memcpy(&untouched, &UntouchedBits, sizeof untouched);
  std::fill_n(target.samples.get(), static_cast<std::size_t>(layout.width) * layout.height * PlaneCount, untouched);
  const bool read = ReadWholeImage(image, &target);
  if (read != fileHoldsPixels) {
    FuzzFinding(read ? "a whole read went through on a file cut short" : "a whole read of a whole file failed", "");
  }
  if (!read) return;
  for (std::int32_t y = 0; y < layout.height; ++y) {
    for (std::int32_t x = 0; x < layout.width; ++x) {
      for (int p = 0; p < PlaneCount; ++p) {
        if (FloatBits(PixelAt(target, x, y)[p]) != ReferenceSampleBits(image.kind, file, expected, p, x, y)) {
          FuzzFinding("a whole read holds a wrong sample", SampleText(p, x, y));
        }
      }
    }
  }
}

// Opening as a tool opens a file of the given kind (the converters take any
// file that does not begin as FITS for IMA; the stacker probes, so a BMP is
// opened as one when it begins with "BM"): on acceptance the rows are read in
// pieces and whole, then whole again once the file has lost 1 to 32 bytes of
// its end (a file that changed after it was opened). Files that begin as
// FITS are the FITS target's, camera raw files the probe's.
void CheckOpeningAs(ImageKind kind, const std::string& path, const std::uint8_t* data, std::size_t size,
                    const ReferenceLayout& expected) {
  const bool bmpMagic = size >= 2 && data[0] == 'B' && data[1] == 'M';
  if (LooksLikeFits(data, static_cast<std::int64_t>(size)) || (kind == ImageKind::Bmp && !bmpMagic)) return;
  // A file of no magic that LibRaw knows is a camera raw file, which the
  // converters read as one: the probe's target checks those.
  ImageKind probed = ImageKind::Ima;
  RawMosaic mosaic;
  if (kind == ImageKind::Ima && !ProbeImageKind(data, static_cast<std::int64_t>(size), &probed) &&
      DecodeRawBytes(data, static_cast<std::int64_t>(size), &mosaic) != FileError::NotBmpOrIma) {
    return;
  }
  StoredImage image;
  const Failure failure =
      kind == ImageKind::Ima ? OpenImaOrFits(path.c_str(), &image) : OpenStoredImage(path.c_str(), &image);
  CheckVerdict(failure.error, expected, "opening as the file's kind differs from the rules");
  if (Failed(failure)) {
    if (failure.name != path) FuzzFinding("a refused file's failure names another file", failure.name);
    return;
  }
  if (image.kind != kind) FuzzFinding("an image opened as one kind is of another", KindName(image.kind));
  CheckSameLayout(image.layout, expected);
  CheckStoredRows(image, data, expected);
  CheckWholeImage(image, data, expected, true);
  const std::size_t cut = std::min<std::size_t>(size, 1 + data[size - 1] % 32);
  const std::int64_t shorter = static_cast<std::int64_t>(size - cut);
  if (truncate(path.c_str(), shorter) != 0) FuzzFinding("cannot shorten the input file", path);
  const std::int64_t pixelEnd = expected.pixelOffset + expected.rowBytes * expected.height;
  CheckWholeImage(image, data, expected, pixelEnd <= shorter);
  CloseStoredImage(&image);
}

// Opening with the probe, as the stacker opens its frames. A file that
// begins as FITS is opened as FITS, refused or not by the FITS rules, whose
// reading the FITS target checks.
// A file of none of the formats by its first bytes is a camera raw file when
// LibRaw knows it: it is refused as no raw, as no Bayer raw or as unreadable,
// or it opens as its decoded mosaic of at least 2 x 2 photosites. (LibRaw may
// read a damaged file's bytes past its end differently from a file and from
// memory, so the opening is not compared with decoding the bytes.)
void CheckRawOpening(const Failure& failure, const StoredImage& image) {
  const FileError error = failure.error;
  if (error != FileError::None && error != FileError::NotBmpOrIma && error != FileError::RawNotBayer &&
      error != FileError::RawUnreadable && error != FileError::OutOfMemory) {
    FuzzFinding("a file of no format refused for another reason", FailureMessageFormat(error));
  }
  if (Failed(failure)) return;
  if (image.layout.width < 2 || image.layout.height < 2 || image.decodedRawName.empty() ||
      image.fits.bayer == FitsBayer::None) {
    FuzzFinding("a raw file opened as no mosaic of 2 x 2 photosites", image.decodedRawName);
  }
}

void CheckProbedOpening(const std::string& path, const std::uint8_t* data, std::size_t size) {
  ImageKind kind = ImageKind::Ima;
  const bool known = ReferenceKind(data, size, &kind);
  const bool fits = known && kind == ImageKind::Fits;
  ReferenceLayout expected;
  if (!known) {
    expected.verdict = FileError::NotBmpOrIma;
  } else if (!fits) {
    ReferenceLayoutOf(kind, data, size, &expected);
  }
  StoredImage image;
  const Failure failure = OpenStoredImage(path.c_str(), &image);
  if (!known) {
    CheckRawOpening(failure, image);
    if (!Failed(failure)) CloseStoredImage(&image);
    return;
  }
  if (!fits) {
    CheckVerdict(failure.error, expected, "opening with the probe differs from the rules");
  } else if (failure.error == FileError::NotBmpOrIma) {
    FuzzFinding("a file that begins as FITS was refused as of no kind", "");
  }
  if (Failed(failure)) {
    if (failure.name != path) FuzzFinding("a refused file's failure names another file", failure.name);
    return;
  }
  if (image.kind != kind) FuzzFinding("the probe opened the file as the wrong kind", KindName(image.kind));
  if (!fits) CheckSameLayout(image.layout, expected);
  CloseStoredImage(&image);
}

const std::string& InputPath() {
  static const std::string path = FuzzPath("image");
  return path;
}

void CheckSilent(const std::string& output) {
  if (!output.empty()) FuzzFinding("reading an image printed something", output);
}

}  // namespace

void FuzzHeaderAndRows(ImageKind kind, const std::uint8_t* data, std::size_t size) {
  ReferenceLayout expected;
  ReferenceLayoutOf(kind, data, size, &expected);
  CheckParsedHeader(kind, data, size, expected);
  WriteWholeFile(InputPath(), data, size);
  CheckSilent(RunWatched([&] { CheckOpeningAs(kind, InputPath(), data, size, expected); }));
  WriteWholeFile(InputPath(), data, size);
  CheckSilent(RunWatched([&] { CheckProbedOpening(InputPath(), data, size); }));
}

// The probe on every count of first bytes up to one beyond a magic, then the
// probed opening of the whole file.
void FuzzProbe(const std::uint8_t* data, std::size_t size) {
  for (std::size_t count = 0; count <= size && count <= 4; ++count) {
    ImageKind kind = ImageKind::Ima;
    ImageKind expectedKind = ImageKind::Ima;
    const bool known = ProbeImageKind(data, static_cast<std::int64_t>(count), &kind);
    if (known != ReferenceKind(data, count, &expectedKind) || (known && kind != expectedKind)) {
      FuzzFinding("the probe's answer differs from the magics", std::to_string(count) + " bytes");
    }
  }
  WriteWholeFile(InputPath(), data, size);
  CheckSilent(RunWatched([&] { CheckProbedOpening(InputPath(), data, size); }));
}
