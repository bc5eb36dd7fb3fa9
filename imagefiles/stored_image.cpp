#include "stored_image.h"

#include "bmp_format.h"
#include "file_handles.h"
#include "ima_format.h"
#include "raw_decodes.h"
#include "threads.h"

#include <algorithm>
#include <cstring>
#include <vector>

// Tests count before touching the bytes, so a very short file is simply not recognised. On false,
// *kind is left as it was.
bool ProbeImageKind(const std::uint8_t* start, std::int64_t count, ImageKind* kind) {
  if (count >= 2 && start[0] == 'B' && start[1] == 'M') {
    *kind = ImageKind::Bmp;
    return true;
  }
  if (count >= 3 && start[0] == 'I' && start[1] == 'M' && start[2] == 'A') {
    *kind = ImageKind::Ima;
    return true;
  }
  if (LooksLikeFits(start, count)) {
    *kind = ImageKind::Fits;
    return true;
  }
  return false;
}

// A FITS header may run over many blocks: it is read from the file itself.
// Its rows arrive decoded, as IMA rows, top row first.
static FileError ReadFitsHeader(StoredImage* image, std::int64_t length) {
  const FileError error = ReadFitsLayout(image->file, length, &image->fits);
  if (error != FileError::None) return error;
  image->layout.width = image->fits.width;
  image->layout.height = image->fits.height;
  image->capture = image->fits.capture;
  image->layout.pixelOffset = image->fits.dataOffset;
  image->layout.rowBytes = ImaPixelBytes * image->fits.width;
  image->layout.topDown = true;
  image->layout.sampleType = SampleType::Float;
  image->layout.clippedLevel = static_cast<float>(FitsLargestValue(image->fits));
  return FileError::None;
}

static FileError ParseHeader(const std::uint8_t* bytes, std::int64_t count, StoredImage* image) {
  const std::int64_t length = FileLength(image->file);
  if (image->kind == ImageKind::Bmp) return ParseBmpHeader(bytes, count, length, &image->layout);
  if (image->kind == ImageKind::Fits) return ReadFitsHeader(image, length);
  return ParseImaHeader(bytes, count, length, &image->layout);
}

// A camera raw file is read as its decoded mosaic (raw_decodes.h): a FITS
// frame whose clipping level and capture are the raw file's. NotBmpOrIma
// for a file that is no camera raw.
static Failure OpenCameraRaw(StoredImage* image) {
  DecodedRaw decoded;
  FileError error = DecodedRawOf(image->name.c_str(), image->file, FileLength(image->file), &decoded);
  if (error == FileError::CannotWrite) return FailureOf(error, decoded.mosaicName.c_str());
  if (error != FileError::None) return FailureOf(error, image->name.c_str());
  CloseFile(image->file);
  error = OpenForReading(decoded.mosaicName.c_str(), &image->file);
  image->kind = ImageKind::Fits;
  if (error == FileError::None) error = ReadFitsHeader(image, FileLength(image->file));
  if (error != FileError::None) return FailureOf(FileError::RawUnreadable, image->name.c_str());
  image->fits.capture = decoded.capture;
  image->capture = decoded.capture;
  image->layout.clippedLevel = decoded.whiteLevel;
  image->decodedRawName = decoded.mosaicName;
  return Failure{};
}

// One opening: the first bytes tell the kind and hold the header; with an
// otherKind, a file that does not begin as FITS is of otherKind, and only
// one that otherKind's header refuses is offered to LibRaw: a camera raw
// file it decodes is read as such, any other that LibRaw refuses keeps
// otherKind's refusal.
static Failure OpenImage(const char* name, const ImageKind* otherKind, StoredImage* image) {
  image->name = name;
  image->decodedRawName.clear();
  const FileError opened = OpenForReading(name, &image->file);
  if (opened != FileError::None) return FailureOf(opened, name);
  std::uint8_t header[BmpLongestHeaderBytes];
  const std::int64_t count = ReadUpToAt(image->file, header, sizeof header, 0);
  ImageKind probed = ImageKind::Ima;
  const bool known = ProbeImageKind(header, count, &probed);
  Failure failure;
  // A file that begins as one of the formats, or that otherKind's header
  // takes, is never offered to LibRaw, which tells some cameras' raws by
  // their length alone.
  if (known || otherKind != nullptr) {
    image->kind = otherKind == nullptr || probed == ImageKind::Fits ? probed : *otherKind;
    failure = FailureOf(ParseHeader(header, count, image), name);
    if (!known && Failed(failure)) {
      // A raw file decoded, or one that cannot be for want of memory or room
      // for its mosaic, is a camera raw file; any other refusal is IMA's.
      const Failure raw = OpenCameraRaw(image);
      const bool resources = raw.error == FileError::OutOfMemory || raw.error == FileError::CannotWrite;
      if (!Failed(raw) || resources) failure = raw;
    }
  } else {
    failure = OpenCameraRaw(image);
  }
  if (!Failed(failure)) return Failure{};
  CloseStoredImage(image);
  return failure;
}

Failure OpenStoredImage(const char* name, StoredImage* image) { return OpenImage(name, nullptr, image); }

Failure OpenStoredMosaic(const char* name, StoredImage* image) {
  const Failure failure = OpenImage(name, nullptr, image);
  // For FITS, this filter is what steers ReadStoredRows to the mosaic reader and lets
  // ReadStoredSpan accept a Bayer frame. It changes how later reads behave, so it must be set
  // before the first one and before the image is shared among threads.
  if (!Failed(failure) && image->kind == ImageKind::Fits) image->layout.filter = FitsColourFilter(image->fits);
  return failure;
}

Failure OpenImaOrFits(const char* name, StoredImage* image) {
  const ImageKind ima = ImageKind::Ima;
  return OpenImage(name, &ima, image);
}

void CloseStoredImage(StoredImage* image) {
  CloseFile(image->file);
  image->file = -1;
}

std::int64_t StoredRowsScratchBytes(const StoredImage& image, std::int32_t rowCount) {
  return image.kind == ImageKind::Fits ? FitsRowScratchBytes(image.fits, rowCount) : 0;
}

// The requested rows must lie inside the image. BMP and IMA rows come back in the file's order, so
// a bottom-up file delivers the band's last image row first; StoredRowOf finds a given row in such
// a band.
bool ReadStoredRows(const StoredImage& image, std::int32_t firstRow, std::int32_t rowCount, std::uint8_t* rows,
                    std::uint8_t* scratch) {
  if (image.kind == ImageKind::Fits && image.layout.filter.mosaic) {
    return ReadFitsMosaicRows(image.file, image.fits, firstRow, rowCount, reinterpret_cast<float*>(rows), scratch);
  }
  if (image.kind == ImageKind::Fits) {
    return ReadFitsRows(image.file, image.fits, firstRow, rowCount, reinterpret_cast<float*>(rows), scratch);
  }
  const StoredLayout& layout = image.layout;
  // In a bottom-up file of height 10, image rows 2 to 4 are stored rows 5 to 7: 10 - 2 - 3 = 5,
  // and stored row 5 holds y = 4.
  const std::int64_t firstStored = layout.topDown ? firstRow : layout.height - firstRow - rowCount;
  return ReadExactlyAt(image.file, rows, rowCount * layout.rowBytes,
                       layout.pixelOffset + firstStored * layout.rowBytes);
}

std::int64_t StoredSpanScratchBytes(const StoredImage& image, std::int32_t count) {
  return image.kind == ImageKind::Fits ? FitsSpanScratchBytes(count) : 0;
}

bool ReadStoredSpan(const StoredImage& image, std::int32_t y, std::int32_t firstColumn, std::int32_t count,
                    std::uint8_t* span, std::uint8_t* scratch) {
  const StoredLayout& layout = image.layout;
  if (image.kind == ImageKind::Fits) {
    // A Bayer frame's rows that arrive demosaiced need the rows around them.
    if (image.fits.bayer != FitsBayer::None && !layout.filter.mosaic) return false;
    return ReadFitsSpan(image.file, image.fits, y, firstColumn, count, reinterpret_cast<float*>(span), scratch);
  }
  // The last test subtracts instead of adding firstColumn and count, whose sum could overflow.
  if (y < 0 || y >= layout.height || firstColumn < 0 || count < 1 || count > layout.width - firstColumn) return false;
  // Columns are located by pixel size and not by dividing rowBytes, which may include padding:
  // with byte samples, column 10 starts 30 bytes into the row.
  const std::int64_t pixelBytes = PlaneCount * (layout.sampleType == SampleType::Byte ? 1 : sizeof(float));
  const std::int64_t stored = layout.topDown ? y : layout.height - 1 - y;
  return ReadExactlyAt(image.file, span, count * pixelBytes,
                       layout.pixelOffset + stored * layout.rowBytes + firstColumn * pixelBytes);
}

namespace {

// Rows per band of a whole read.
constexpr std::int32_t WholeReadBandRows = 16;

void SpreadBmpRow(const std::uint8_t* stored, std::int32_t width, float* row) {
  for (std::int64_t n = 0; n < static_cast<std::int64_t>(width) * PlaneCount; ++n) row[n] = stored[n];
}

}  // namespace

// IMA rows hold exactly the floats of an image row: each is read straight
// into its place, and FITS rows are decoded into theirs a band at a time.
// BMP rows are read a band at a time and turned into floats.
bool ReadWholeImage(const StoredImage& image, FloatImage* target) {
  const StoredLayout& layout = image.layout;
  // Rounds up so the remainder gets a band: height 40 gives 3 bands, of 16, 16 and 8 rows.
  const std::int64_t bandCount = (layout.height + WholeReadBandRows - 1) / WholeReadBandRows;
  const std::int32_t threads = ThreadsForWork(static_cast<std::int64_t>(layout.width) * layout.height, bandCount);
  const std::int64_t scratchBytes = StoredRowsScratchBytes(image, WholeReadBandRows);
  // Per worker: raw rows for BMP, decoding space for FITS, and 0 for IMA, which needs no buffer.
  const std::int64_t bufferBytes = image.kind == ImageKind::Bmp ? WholeReadBandRows * layout.rowBytes : scratchBytes;
  // Must come before the cast to size_t, which would turn a negative size into a huge one.
  if (bufferBytes < 0) return false;
  std::vector<std::uint8_t> buffers(static_cast<std::size_t>(threads * bufferBytes));
  // Has to precede the bands, since the advice is meant for memory not yet written. The end
  // pointer is one row past the last.
  AdviseLargePages(target->samples.get(), PixelAt(target, 0, layout.height));
  // Workers may set this at the same time, hence the atomic. A failure does not stop the other
  // bands, so after false the target may be partly filled.
  std::atomic<bool> failed{false};
  ForEachPart(bandCount, threads, [&](std::int32_t worker, std::int64_t band) {
    const std::int32_t first = static_cast<std::int32_t>(band * WholeReadBandRows);
    const std::int32_t count = std::min(WholeReadBandRows, layout.height - first);
    // Indexing by worker, not by band, gives each thread its own slice and avoids locking.
    std::uint8_t* buffer = buffers.data() + worker * bufferBytes;
    if (image.kind == ImageKind::Ima) {
      for (std::int32_t y = first; y < first + count; ++y) {
        // Reading one row per call puts each in its place whichever way the file is stored; a
        // whole band from a bottom-up file would land reversed.
        if (!ReadStoredRows(image, y, 1, reinterpret_cast<std::uint8_t*>(PixelAt(target, 0, y)), nullptr)) {
          failed = true;
        }
      }
    } else if (image.kind == ImageKind::Fits) {
      // One call fills count rows from a single pointer, which relies on the target's rows
      // following one another without gaps.
      if (!ReadStoredRows(image, first, count, reinterpret_cast<std::uint8_t*>(PixelAt(target, 0, first)), buffer)) {
        failed = true;
      }
    } else if (!ReadStoredRows(image, first, count, buffer, nullptr)) {
      failed = true;
    } else {
      for (std::int32_t y = first; y < first + count; ++y) {
        // The band sits in the buffer in stored order, so the source row is looked up from y
        // instead of being stepped through.
        SpreadBmpRow(StoredRowOf(layout, first, count, buffer, y), layout.width, PixelAt(target, 0, y));
      }
    }
  });
  return !failed;
}
