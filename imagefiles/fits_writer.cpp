#include "fits_format.h"

#include "file_handles.h"
#include "image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

// The FITS float cube the tools write.

namespace {

void AppendCard(std::vector<std::uint8_t>* header, const std::string& text) {
  std::string card = text.substr(0, FitsCardBytes);
  card.resize(FitsCardBytes, ' ');
  header->insert(header->end(), card.begin(), card.end());
}

std::string KeywordField(const char* keyword) {
  std::string field = keyword;
  field.resize(8, ' ');
  return field + "= ";
}

// A fixed-format card: the value right-justified to column 30.
std::string FixedCard(const char* keyword, const std::string& value, const char* comment) {
  std::string card = KeywordField(keyword) + std::string(value.size() < 20 ? 20 - value.size() : 0, ' ') + value;
  return card + " / " + comment;
}

// Printable characters only, quotes doubled, at least eight characters
// between the quotes, within the card.
std::string StringCard(const char* keyword, const char* text) {
  std::string quoted;
  for (const char* c = text; *c != '\0' && quoted.size() < 66; ++c) {
    const bool printable = *c >= ' ' && *c <= '~';
    quoted += printable ? *c : '?';
    if (*c == '\'') quoted += '\'';
  }
  if (quoted.size() < 8) quoted.resize(8, ' ');
  return KeywordField(keyword) + "'" + quoted + "'";
}

void StoreBigEndianU32(std::uint32_t value, std::uint8_t* bytes) {
  bytes[0] = static_cast<std::uint8_t>(value >> 24);
  bytes[1] = static_cast<std::uint8_t>(value >> 16);
  bytes[2] = static_cast<std::uint8_t>(value >> 8);
  bytes[3] = static_cast<std::uint8_t>(value);
}

}  // namespace

std::vector<std::uint8_t> FitsFloatCubeHeader(std::int32_t width, std::int32_t height, const char* program,
                                              const char* date, const std::vector<std::string>& moreCards) {
  std::vector<std::uint8_t> header;
  AppendCard(&header, FixedCard("SIMPLE", "T", "conforms to the FITS standard"));
  AppendCard(&header, FixedCard("BITPIX", "-32", "IEEE single-precision floats"));
  AppendCard(&header, FixedCard("NAXIS", "3", "columns, rows, colour planes"));
  AppendCard(&header, FixedCard("NAXIS1", std::to_string(width), "width"));
  AppendCard(&header, FixedCard("NAXIS2", std::to_string(height), "height, bottom row first"));
  AppendCard(&header, FixedCard("NAXIS3", "3", "red, green, blue"));
  AppendCard(&header, StringCard("CREATOR", program));
  AppendCard(&header, StringCard("DATE", date));
  for (const std::string& card : moreCards) AppendCard(&header, card);
  AppendCard(&header, "END");
  const std::int64_t padding = FitsDataPaddingBytes(static_cast<std::int64_t>(header.size()));
  header.resize(header.size() + static_cast<std::size_t>(padding), ' ');
  return header;
}

void EncodeFitsPlaneRow(const float* imageRow, std::int32_t width, int plane, std::uint8_t* out) {
  for (std::int32_t x = 0; x < width; ++x) {
    std::uint32_t bits;
    std::memcpy(&bits, imageRow + static_cast<std::int64_t>(x) * PlaneCount + plane, sizeof bits);
    StoreBigEndianU32(bits, out + static_cast<std::int64_t>(x) * 4);
  }
}

std::string FitsStringCard(const char* keyword, const std::string& text) { return StringCard(keyword, text.c_str()); }

// A real always shows a point or an exponent, so that a reader takes it as
// one; a value too long for the card's fixed field takes the free format.
std::string FitsRealCard(const char* keyword, double value, const char* comment) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10G", value);
  std::string number = text;
  if (number.find_first_of(".E") == std::string::npos) number += ".0";
  return FixedCard(keyword, number, comment);
}

std::string FitsIntegerCard(const char* keyword, std::int64_t value, const char* comment) {
  return FixedCard(keyword, std::to_string(value), comment);
}

std::vector<std::string> FitsHistoryCards(const std::string& text) {
  constexpr std::size_t HistoryBytes = FitsCardBytes - 8;
  std::string printable;
  for (char c : text) printable += c >= ' ' && c <= '~' ? c : '?';
  // A card ends after the last blank that fits, where a word does not fill it.
  std::vector<std::string> cards;
  std::size_t at = 0;
  do {
    std::size_t length = std::min(HistoryBytes, printable.size() - at);
    if (at + length < printable.size()) {
      const std::size_t blank = printable.rfind(' ', at + length - 1);
      if (blank != std::string::npos && blank > at) length = blank + 1 - at;
    }
    cards.push_back("HISTORY " + printable.substr(at, length));
    at += length;
  } while (at < printable.size());
  return cards;
}

std::int64_t FitsDataPaddingBytes(std::int64_t dataBytes) {
  return (FitsBlockBytes - dataBytes % FitsBlockBytes) % FitsBlockBytes;
}

std::string FitsDate(std::int64_t secondsSinceEpoch) {
  const std::time_t time = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm parts{};
  char text[32] = "";
  if (gmtime_r(&time, &parts) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  return text;
}

bool AppendFitsFloatCube(const FloatImage& image, const char* program, ReplacingFile* file,
                         const std::vector<std::string>& moreCards) {
  const std::vector<std::uint8_t> header =
      FitsFloatCubeHeader(image.width, image.height, program, FitsDate(std::time(nullptr)).c_str(), moreCards);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(image.width) * sizeof(float));
  const std::int64_t dataBytes = std::int64_t{PlaneCount} * image.height * static_cast<std::int64_t>(row.size());
  const std::vector<std::uint8_t> padding(static_cast<std::size_t>(FitsDataPaddingBytes(dataBytes)), 0);
  bool written = AppendToReplacingFile(file, header.data(), header.size());
  for (int stored = 0; written && stored < PlaneCount; ++stored) {
    for (std::int32_t y = image.height - 1; written && y >= 0; --y) {
      EncodeFitsPlaneRow(PixelAt(image, 0, y), image.width, PlaneCount - 1 - stored, row.data());
      written = AppendToReplacingFile(file, row.data(), row.size());
    }
  }
  return written && AppendToReplacingFile(file, padding.data(), padding.size());
}

namespace {

std::string RealCard(const char* keyword, double value, const char* comment) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10G", value);
  return FixedCard(keyword, text, comment);
}

}  // namespace

std::vector<std::uint8_t> FitsMosaicHeader(std::int32_t width, std::int32_t height, const char* pattern,
                                           const CaptureInfo& capture, const char* program, const char* date) {
  std::vector<std::uint8_t> header;
  AppendCard(&header, FixedCard("SIMPLE", "T", "conforms to the FITS standard"));
  AppendCard(&header, FixedCard("BITPIX", "16", "16-bit integers"));
  AppendCard(&header, FixedCard("NAXIS", "2", "columns, rows"));
  AppendCard(&header, FixedCard("NAXIS1", std::to_string(width), "width"));
  AppendCard(&header, FixedCard("NAXIS2", std::to_string(height), "height"));
  AppendCard(&header, FixedCard("BZERO", "32768", "unsigned samples"));
  AppendCard(&header, FixedCard("BSCALE", "1", "raw values"));
  AppendCard(&header, StringCard("ROWORDER", "TOP-DOWN"));
  AppendCard(&header, StringCard("BAYERPAT", pattern));
  AppendCard(&header, FixedCard("XBAYROFF", "0", "the pattern from the first column"));
  AppendCard(&header, FixedCard("YBAYROFF", "0", "the pattern from the first row"));
  if (Known(capture.exposureSeconds)) AppendCard(&header, RealCard("EXPTIME", capture.exposureSeconds, "seconds"));
  if (Known(capture.iso)) AppendCard(&header, RealCard("ISOSPEED", capture.iso, "ISO"));
  if (Known(capture.sensorCelsius)) AppendCard(&header, RealCard("CCD-TEMP", capture.sensorCelsius, "Celsius"));
  if (Known(capture.offset)) AppendCard(&header, RealCard("OFFSET", capture.offset, "black level, ADU"));
  if (!capture.instrument.empty()) AppendCard(&header, StringCard("INSTRUME", capture.instrument.c_str()));
  if (!capture.dateObs.empty()) AppendCard(&header, StringCard("DATE-OBS", capture.dateObs.c_str()));
  AppendCard(&header, StringCard("CREATOR", program));
  AppendCard(&header, StringCard("DATE", date));
  AppendCard(&header, "END");
  const std::int64_t padding = FitsDataPaddingBytes(static_cast<std::int64_t>(header.size()));
  header.resize(header.size() + static_cast<std::size_t>(padding), ' ');
  return header;
}

void EncodeFitsU16Row(const std::uint16_t* row, std::int32_t width, std::uint8_t* out) {
  for (std::int32_t x = 0; x < width; ++x) {
    const std::uint16_t stored = static_cast<std::uint16_t>(row[x] ^ 0x8000);  // the value less BZERO
    out[2 * x] = static_cast<std::uint8_t>(stored >> 8);
    out[2 * x + 1] = static_cast<std::uint8_t>(stored);
  }
}
