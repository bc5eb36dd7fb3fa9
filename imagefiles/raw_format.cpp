#include "raw_format.h"

#include "file_handles.h"
#include "image.h"

#include <libraw.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The library's plane (0 blue, 1 green, 2 red) of a colour letter of
// LibRaw's description; -1 for a colour no Bayer sensor has (C, M, Y).
int PlaneOfColourLetter(char letter) {
  if (letter == 'R') return 2;
  if (letter == 'G') return 1;
  if (letter == 'B') return 0;
  return -1;
}

// The 2 x 2 filter LibRaw reports for the visible area; false for a filter
// that is none (monochrome, linear), X-Trans (a 6 x 6 pattern), one that
// repeats over more than two rows, or that is not red, blue and two greens.
bool BayerFilterOf(LibRaw& raw, ColourFilter* filter) {
  const unsigned filters = raw.imgdata.idata.filters;
  if (filters < 1000 || raw.imgdata.idata.colors != 3) return false;
  // FC covers 8 rows of 2 columns; a 2 x 2 Bayer pattern repeats every two.
  for (int row = 2; row < 8; ++row) {
    for (int col = 0; col < 2; ++col) {
      if (raw.FC(row, col) != raw.FC(row & 1, col)) return false;
    }
  }
  int count[3] = {0, 0, 0};
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 2; ++x) {
      const int colour = raw.COLOR(y, x);
      if (colour < 0 || colour > 3) return false;
      const int plane = PlaneOfColourLetter(raw.imgdata.idata.cdesc[colour]);
      if (plane < 0) return false;
      filter->planes[y][x] = static_cast<std::int8_t>(plane);
      ++count[plane];
    }
  }
  filter->mosaic = true;
  return count[0] == 1 && count[1] == 2 && count[2] == 1;
}

// The black level under visible photosite (y, x): LibRaw's common level, the
// level of its colour and that of its place in the repeated black pattern.
double BlackLevelAt(LibRaw& raw, int y, int x) {
  const libraw_colordata_t& color = raw.imgdata.color;
  double level = color.black;
  const int colour = raw.COLOR(y, x);
  if (colour >= 0 && colour < 4) level += color.cblack[colour];
  const unsigned rows = color.cblack[4];
  const unsigned columns = color.cblack[5];
  if (rows > 0 && columns > 0 && rows * columns <= LIBRAW_CBLACK_SIZE - 6) {
    level += color.cblack[6 + (static_cast<unsigned>(y) % rows) * columns + static_cast<unsigned>(x) % columns];
  }
  return level;
}

// When the exposure began, as the camera's clock said (LibRaw reads the
// EXIF date as local time): "YYYY-MM-DDThh:mm:ss".
std::string CaptureDate(std::time_t timestamp) {
  std::tm parts{};
  char text[32] = "";
  if (timestamp > 0 && localtime_r(&timestamp, &parts) != nullptr) {
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  }
  return text;
}

void ReadCapture(LibRaw& raw, RawMosaic* mosaic) {
  CaptureInfo& capture = mosaic->capture;
  const libraw_imgother_t& other = raw.imgdata.other;
  if (other.shutter > 0) capture.exposureSeconds = other.shutter;
  if (other.iso_speed > 0) capture.iso = other.iso_speed;
  const float sensor = raw.imgdata.makernotes.common.SensorTemperature;
  if (sensor > -273.15f && sensor < 1000.0f) capture.sensorCelsius = sensor;
  const std::string make = raw.imgdata.idata.make;
  const std::string model = raw.imgdata.idata.model;
  capture.instrument = make.empty() ? model : model.empty() ? make : make + " " + model;
  capture.dateObs = CaptureDate(other.timestamp);
  double sum = 0;
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 2; ++x) {
      capture.blackLevels[y][x] = BlackLevelAt(raw, y, x);
      sum += capture.blackLevels[y][x];
    }
  }
  capture.offset = sum / 4;
}

// The declared sizes: the visible area within the raw image, at least 2 x 2
// (the filter's cell), and no more photosites than the file's length can
// hold.
bool SizesFit(const libraw_image_sizes_t& sizes, std::int64_t fileLength) {
  const std::int64_t rawWidth = sizes.raw_width;
  const std::int64_t rawHeight = sizes.raw_height;
  if (sizes.width < 2 || sizes.height < 2) return false;
  if (std::int64_t{sizes.left_margin} + sizes.width > rawWidth) return false;
  if (std::int64_t{sizes.top_margin} + sizes.height > rawHeight) return false;
  std::int64_t most = 0;
  if (__builtin_mul_overflow(fileLength, RawPhotositesPerFileByte, &most)) most = INT64_MAX;
  return rawWidth * rawHeight <= most;
}

// Whether the machine holds what decoding the declared sizes holds at once:
// LibRaw's raw image, 2 bytes a photosite of the whole sensor, and the
// visible area's copy, 2 bytes a visible photosite. A run decodes its raw
// files one at a time at their first opening, before its own memory check
// and its workspace: what else it holds then is its lists.
bool DecodingFitsMemory(const libraw_image_sizes_t& sizes) {
  constexpr std::int64_t BytesPerPhotosite = 2;
  ByteTally held;
  AddBytes(&held, std::int64_t{sizes.raw_width} * sizes.raw_height, BytesPerPhotosite);
  AddBytes(&held, std::int64_t{sizes.width} * sizes.height, BytesPerPhotosite);
  return FitsPhysicalMemory(held);
}

// The visible area of LibRaw's raw image, row after row.
bool CopyVisibleArea(LibRaw& raw, RawMosaic* mosaic) {
  const libraw_image_sizes_t& sizes = raw.imgdata.sizes;
  const std::uint16_t* image = raw.imgdata.rawdata.raw_image;
  if (image == nullptr) return false;
  const std::int64_t pitch = sizes.raw_pitch / 2;
  if (pitch < std::int64_t{sizes.left_margin} + sizes.width) return false;
  mosaic->width = sizes.width;
  mosaic->height = sizes.height;
  mosaic->photosites.resize(static_cast<std::size_t>(std::int64_t{sizes.width} * sizes.height));
  for (std::int64_t y = 0; y < sizes.height; ++y) {
    const std::uint16_t* row = image + (y + sizes.top_margin) * pitch + sizes.left_margin;
    std::memcpy(mosaic->photosites.data() + y * sizes.width, row, sizeof(std::uint16_t) * sizes.width);
  }
  return true;
}

// The steps after LibRaw has identified the file: the filter checked, the
// sizes checked against the file's length and the machine's memory, the
// photosites unpacked.
FileError DecodeIdentified(LibRaw& raw, std::int64_t fileLength, RawMosaic* mosaic) {
  if (!BayerFilterOf(raw, &mosaic->filter)) return FileError::RawNotBayer;
  if (!SizesFit(raw.imgdata.sizes, fileLength)) return FileError::RawUnreadable;
  if (!DecodingFitsMemory(raw.imgdata.sizes)) return FileError::OutOfMemory;
  const int unpacked = raw.unpack();
  if (unpacked == LIBRAW_UNSUFFICIENT_MEMORY) return FileError::OutOfMemory;
  if (unpacked != LIBRAW_SUCCESS || raw.error_count() > 0) return FileError::RawUnreadable;
  if (!CopyVisibleArea(raw, mosaic)) return FileError::RawUnreadable;
  ReadCapture(raw, mosaic);
  const unsigned white = raw.imgdata.color.maximum;
  mosaic->whiteLevel = white > 0 && white <= 65535 ? static_cast<float>(white) : 65535.0f;
  return FileError::None;
}

// What LibRaw's opening says: a raw it knows but whose declared data it
// cannot hold or whose metadata are damaged; any other failure to identify
// (short reads included) is a file that is no camera raw.
FileError OpeningError(int opened) {
  if (opened == LIBRAW_UNSUFFICIENT_MEMORY) return FileError::OutOfMemory;
  if (opened == LIBRAW_DATA_ERROR || opened == LIBRAW_TOO_BIG || opened == LIBRAW_BAD_CROP) {
    return FileError::RawUnreadable;
  }
  return FileError::NotBmpOrIma;
}

template <typename Open>
FileError DecodeHere(std::int64_t fileLength, RawMosaic* mosaic, const Open& open) {
  // LibRaw's record is large (hundreds of kilobytes): on the heap.
  // Its callbacks would print on standard error: the failures come back as values.
  constexpr unsigned Quiet = LIBRAW_OPIONS_NO_MEMERR_CALLBACK | LIBRAW_OPIONS_NO_DATAERR_CALLBACK;
  std::unique_ptr<LibRaw> raw(new (std::nothrow) LibRaw(Quiet));
  if (raw == nullptr) return FileError::OutOfMemory;
  const int opened = open(*raw);
  if (opened != LIBRAW_SUCCESS) return OpeningError(opened);
  try {
    return DecodeIdentified(*raw, fileLength, mosaic);
  } catch (const std::bad_alloc&) {
    return FileError::OutOfMemory;
  }
}

// The decoded mosaic crosses a pipe from the decoding process: the record's
// plain fields as they lie in memory (one program on both ends), the names
// with their lengths (one longer than a camera writes is cut), then the
// photosites.
constexpr std::size_t LongestSentName = 4096;

struct SentFields {
  FileError error = FileError::None;
  std::int32_t width = 0;
  std::int32_t height = 0;
  ColourFilter filter;
  float whiteLevel = 0;
  double numbers[10] = {};
  std::int32_t binning[2] = {};
  std::uint32_t nameLengths[5] = {};
};

std::string* CaptureNames(CaptureInfo* capture, int k) {
  std::string* names[] = {&capture->filter, &capture->dateObs, &capture->object, &capture->instrument,
                          &capture->telescope};
  return names[k];
}

double* CaptureNumbers(CaptureInfo* capture, int k) {
  double* numbers[] = {&capture->exposureSeconds, &capture->sensorCelsius, &capture->setCelsius, &capture->gain,
                       &capture->iso, &capture->offset, &capture->blackLevels[0][0], &capture->blackLevels[0][1],
                       &capture->blackLevels[1][0], &capture->blackLevels[1][1]};
  return numbers[k];
}

bool SendMosaic(int file, FileError error, RawMosaic* mosaic) {
  SentFields fields;
  fields.error = error;
  fields.width = mosaic->width;
  fields.height = mosaic->height;
  fields.filter = mosaic->filter;
  fields.whiteLevel = mosaic->whiteLevel;
  for (int k = 0; k < 10; ++k) fields.numbers[k] = *CaptureNumbers(&mosaic->capture, k);
  fields.binning[0] = mosaic->capture.xBinning;
  fields.binning[1] = mosaic->capture.yBinning;
  for (int k = 0; k < 5; ++k) {
    const std::size_t length = std::min<std::size_t>(CaptureNames(&mosaic->capture, k)->size(), LongestSentName);
    fields.nameLengths[k] = static_cast<std::uint32_t>(length);
  }
  if (!WriteAllBytes(file, reinterpret_cast<const std::uint8_t*>(&fields), sizeof fields)) return false;
  for (int k = 0; k < 5; ++k) {
    if (!WriteAllBytes(file, reinterpret_cast<const std::uint8_t*>(CaptureNames(&mosaic->capture, k)->data()),
                       fields.nameLengths[k])) return false;
  }
  if (error != FileError::None) return true;
  return WriteAllBytes(file, reinterpret_cast<const std::uint8_t*>(mosaic->photosites.data()),
                       mosaic->photosites.size() * sizeof(std::uint16_t));
}

// What the decoding process sent; false when it sent less than a whole
// mosaic or sizes beyond the file's bound.
bool ReceiveMosaic(int file, std::int64_t fileLength, FileError* error, RawMosaic* mosaic) {
  SentFields fields;
  if (!ReadAllBytes(file, reinterpret_cast<std::uint8_t*>(&fields), sizeof fields)) return false;
  *error = fields.error;
  for (int k = 0; k < 5; ++k) {
    if (fields.nameLengths[k] > LongestSentName) return false;
    std::string* name = CaptureNames(&mosaic->capture, k);
    name->resize(fields.nameLengths[k]);
    if (!ReadAllBytes(file, reinterpret_cast<std::uint8_t*>(name->data()), name->size())) return false;
  }
  for (int k = 0; k < 10; ++k) *CaptureNumbers(&mosaic->capture, k) = fields.numbers[k];
  mosaic->capture.xBinning = fields.binning[0];
  mosaic->capture.yBinning = fields.binning[1];
  if (fields.error != FileError::None) return true;
  std::int64_t most = 0;
  if (__builtin_mul_overflow(fileLength, RawPhotositesPerFileByte, &most)) most = INT64_MAX;
  const std::int64_t count = std::int64_t{fields.width} * fields.height;
  if (fields.width < 2 || fields.height < 2 || count > most) return false;
  mosaic->width = fields.width;
  mosaic->height = fields.height;
  mosaic->filter = fields.filter;
  mosaic->whiteLevel = fields.whiteLevel;
  mosaic->photosites.resize(static_cast<std::size_t>(count));
  return ReadAllBytes(file, reinterpret_cast<std::uint8_t*>(mosaic->photosites.data()),
                      mosaic->photosites.size() * sizeof(std::uint16_t));
}

// The time a decoding may take: a few seconds, and one more a megabyte
// (a 24-megapixel raw decodes in well under a second).
std::int64_t DecodingSeconds(std::int64_t fileLength) {
  constexpr std::int64_t Least = 5;
  constexpr std::int64_t BytesPerSecond = 1 << 20;
  return std::min<std::int64_t>(Least + fileLength / BytesPerSecond, 3600);
}

// LibRaw's parsers have been seen to crash on damaged files (a read far
// outside a TIFF directory): the decoding runs in a process of its own,
// which hands the mosaic back through a pipe, so that a file that crashes
// it ends as an unreadable raw file, never as a crash of the tool.
template <typename Open>
FileError Decode(std::int64_t fileLength, RawMosaic* mosaic, const Open& open) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return FileError::OutOfMemory;
  const pid_t child = fork();
  if (child < 0) {
    close(ends[0]);
    close(ends[1]);
    return FileError::OutOfMemory;
  }
  if (child == 0) {
    close(ends[0]);
    // A fault ends the decoding process quietly (the tool says why), and so
    // does a decoding that runs far past what its file's size takes.
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) signal(fault, SIG_DFL);
    alarm(static_cast<unsigned>(DecodingSeconds(fileLength)));
    RawMosaic decoded;
    const FileError error = DecodeHere(fileLength, &decoded, open);
    // _exit: the parent's exit handlers (its decodings' folder) are its own.
    _exit(SendMosaic(ends[1], error, &decoded) ? 0 : 1);
  }
  close(ends[1]);
  FileError error = FileError::RawUnreadable;
  const bool received = ReceiveMosaic(ends[0], fileLength, &error, mosaic);
  close(ends[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const bool ended = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!received || !ended) {
    *mosaic = RawMosaic();
    return FileError::RawUnreadable;
  }
  return error;
}

}  // namespace

FileError DecodeRawFile(const char* name, std::int64_t fileLength, RawMosaic* mosaic) {
  if (fileLength <= 0) return FileError::NotBmpOrIma;
  return Decode(fileLength, mosaic, [name](LibRaw& raw) { return raw.open_file(name); });
}

FileError DecodeRawBytes(const std::uint8_t* bytes, std::int64_t count, RawMosaic* mosaic) {
  if (count <= 0) return FileError::NotBmpOrIma;
  return Decode(count, mosaic, [bytes, count](LibRaw& raw) {
    return raw.open_buffer(const_cast<std::uint8_t*>(bytes), static_cast<std::size_t>(count));
  });
}

const char* RawPatternName(const ColourFilter& filter) {
  const bool redFirst = filter.planes[0][0] == 2;
  const bool blueFirst = filter.planes[0][0] == 0;
  if (redFirst) return "RGGB";
  if (blueFirst) return "BGGR";
  return filter.planes[0][1] == 2 ? "GRBG" : "GBRG";
}
