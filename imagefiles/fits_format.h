// FITS files, primary array only: the header's cards parsed into the layout
// of the stored samples, rows read and decoded by positioned reads, and the
// pieces of a FITS float cube for writing. A FITS file holds one plane after
// another, each from its bottom row up (unless ROWORDER says TOP-DOWN), every
// sample big-endian; a cube's planes are red, green and blue, which are the
// library's planes 2, 1 and 0.
#pragma once

#include "capture_info.h"
#include "file_errors.h"
#include "file_handles.h"
#include "image.h"
#include "stored_layout.h"

#include <cstdint>
#include <string>
#include <vector>

constexpr std::int64_t FitsBlockBytes = 2880;
constexpr std::int64_t FitsCardBytes = 80;
// The END card must come within the first 3600 cards (100 blocks): a real
// header has a few hundred at most, and no more of a file is read or held
// while looking for it.
constexpr std::int64_t FitsLongestHeaderCards = 3600;
constexpr std::int64_t FitsLongestHeaderBytes = FitsLongestHeaderCards * FitsCardBytes;

// The colour filter over a 2-D array, named by the colours of the first two
// samples of the first two stored rows.
enum class FitsBayer { None, Rggb, Bggr, Grbg, Gbrg };

struct FitsLayout {
  std::int32_t width = 0;     // NAXIS1
  std::int32_t height = 0;    // NAXIS2
  std::int32_t bitpix = 0;    // 8, 16, 32, -32 or -64
  std::int32_t planes = 0;    // 1 for a 2-D array, 3 for a cube
  double bzero = 0.0;
  double bscale = 1.0;
  bool hasBlank = false;      // integer samples equal to blank are read as NaN
  std::int64_t blank = 0;
  FitsBayer bayer = FitsBayer::None;  // None for cubes
  std::int64_t xBayerOffset = 0;
  std::int64_t yBayerOffset = 0;
  bool topDown = false;       // the first stored row is picture row 0
  // What the header says of the capture (EXPTIME or EXPOSURE, CCD-TEMP,
  // SET-TEMP, GAIN, ISOSPEED, XBINNING, YBINNING, PEDESTAL or OFFSET, FILTER,
  // DATE-OBS, OBJECT, INSTRUME, TELESCOP); a card that is missing or not of
  // its type leaves its fact unknown, which refuses nothing.
  CaptureInfo capture;
  std::int64_t dataOffset = 0;     // the first byte of the data: the block after END
  std::int64_t rowBytes = 0;       // one stored row of one plane
  std::int64_t planeBytes = 0;     // one stored plane
};

// True when the first bytes (up to the first card) are "SIMPLE  =" with the
// logical value T.
bool LooksLikeFits(const std::uint8_t* start, std::int64_t count);

// The header's length, END block included, when the END card lies within the
// count bytes; -1 otherwise (the caller then reads another block, if the
// file has one).
std::int64_t FitsHeaderBytesWanted(const std::uint8_t* bytes, std::int64_t count);

// Parses the header held by the first count bytes of a file of fileLength
// bytes and checks that the data it declares lie within the file. Returns
// FileError::None with layout filled, or the refusal: FitsNoEnd when the
// bytes end with no END card, FitsHeaderTooLong when they go on past the
// longest header without one.
FileError ParseFitsHeader(const std::uint8_t* bytes, std::int64_t count, std::int64_t fileLength,
                          FitsLayout* layout);

// Reads the header of an open file of fileLength bytes block by block, never
// beyond its length nor beyond the block after the longest header, and
// parses it. FileError::OutOfMemory when the header's bytes cannot be held.
FileError ReadFitsLayout(int file, std::int64_t fileLength, FitsLayout* layout);

// The largest physical value an integer sample of the layout can take (the
// level at which a camera's sample is clipped); infinity for float data.
double FitsLargestValue(const FitsLayout& layout);

// Bytes of scratch that ReadFitsRows needs for rowCount rows; -1 when that
// does not fit 64 bits.
std::int64_t FitsRowScratchBytes(const FitsLayout& layout, std::int32_t rowCount);

// Picture rows firstRow .. firstRow + rowCount - 1 (row 0 the top), decoded
// into out as rowCount rows of width pixels of 3 floats, laid out like a
// FloatImage from firstRow. Reads with pread only, so several threads may
// read one handle at once, each with its own scratch of FitsRowScratchBytes.
// Bayer frames read the neighbouring rows they need. Allocates nothing.
// False when the rows are out of range or the file no longer holds them.
bool ReadFitsRows(int file, const FitsLayout& layout, std::int32_t firstRow, std::int32_t rowCount, float* out,
                  std::uint8_t* scratch);

// Bytes of scratch that ReadFitsSpan needs for count pixels.
std::int64_t FitsSpanScratchBytes(std::int32_t count);

// Pixels firstColumn .. firstColumn + count - 1 of picture row y, decoded into
// out as ReadFitsRows decodes them (3 floats a pixel), a Bayer frame's as
// ReadFitsMosaicRows does, with scratch of FitsSpanScratchBytes: a few pixels
// of a row read alone. False for pixels out of range, or when the file no
// longer holds them.
bool ReadFitsSpan(int file, const FitsLayout& layout, std::int32_t y, std::int32_t firstColumn, std::int32_t count,
                  float* out, std::uint8_t* scratch);

// The filter over a Bayer frame's pixels in picture order; not a mosaic for
// any other layout.
ColourFilter FitsColourFilter(const FitsLayout& layout);

// As ReadFitsRows, but a Bayer frame's rows as its raw mosaic: each pixel's
// sample in the plane of its colour (FitsColourFilter), +0 in the other two,
// nothing interpolated, so that the frame can be calibrated photosite by
// photosite before it is demosaiced. Needs FitsRowScratchBytes of scratch.
bool ReadFitsMosaicRows(int file, const FitsLayout& layout, std::int32_t firstRow, std::int32_t rowCount, float* out,
                        std::uint8_t* scratch);

// Writing a float cube: the whole header (BITPIX -32, NAXIS 3, NAXIS3 3,
// CREATOR program, DATE date, the cards of moreCards, each taken to 80
// bytes, END) padded with blanks to whole blocks; then,
// for each stored plane k = 0, 1, 2 (red, green, blue: library plane 2 - k),
// the image's rows from the bottom one up, each given by EncodeFitsPlaneRow;
// then FitsDataPaddingBytes(3 * width * height * 4) zero bytes.
std::vector<std::uint8_t> FitsFloatCubeHeader(std::int32_t width, std::int32_t height, const char* program,
                                              const char* date, const std::vector<std::string>& moreCards = {});

// Library plane (0 blue, 1 green, 2 red) of an interleaved image row of width
// pixels, as width big-endian IEEE floats (4 * width bytes), bits unchanged.
void EncodeFitsPlaneRow(const float* imageRow, std::int32_t width, int plane, std::uint8_t* out);

// Zero bytes that complete dataBytes of data to whole blocks.
std::int64_t FitsDataPaddingBytes(std::int64_t dataBytes);

// The whole float cube of an image (header, the three planes, the padding),
// appended to a begun replacing file, which the caller finishes or abandons;
// program names the writer in the CREATOR card, DATE is now, moreCards
// follow DATE.
bool AppendFitsFloatCube(const FloatImage& image, const char* program, ReplacingFile* file,
                         const std::vector<std::string>& moreCards = {});

// Cards for moreCards. A string value: printable characters only (others
// become '?'), quotes doubled, cut to the card. A real in the fixed format,
// as %.10G with a point. HISTORY: the text's printable characters over as
// many cards as it takes, up to 72 a card, each ending after a blank where
// one lets it.
std::string FitsStringCard(const char* keyword, const std::string& text);
std::string FitsRealCard(const char* keyword, double value, const char* comment);
std::string FitsIntegerCard(const char* keyword, std::int64_t value, const char* comment);
std::vector<std::string> FitsHistoryCards(const std::string& text);

// "YYYY-MM-DDThh:mm:ss" in UTC, the form of the DATE card.
std::string FitsDate(std::int64_t secondsSinceEpoch);

// Writing a camera's raw mosaic as a 2-D FITS array of unsigned 16-bit
// samples (BITPIX 16, BZERO 32768), rows from the top (ROWORDER TOP-DOWN),
// under the colour filter named by BAYERPAT ("RGGB", ...) with XBAYROFF and
// YBAYROFF 0, and the capture's known facts as cards (EXPTIME, ISOSPEED,
// CCD-TEMP, OFFSET, INSTRUME, DATE-OBS); then come the samples, as
// EncodeFitsU16Row gives them row after row, and FitsDataPaddingBytes of
// their length in zero bytes.
std::vector<std::uint8_t> FitsMosaicHeader(std::int32_t width, std::int32_t height, const char* pattern,
                                           const CaptureInfo& capture, const char* program, const char* date);
void EncodeFitsU16Row(const std::uint16_t* row, std::int32_t width, std::uint8_t* out);
