/*
 * Works out from a file's raw bytes where its samples lie, or why it must be refused, and looks up
 * single samples through that layout. ReferenceLayoutOf resets the layout and hands it to the
 * reader of one format, which fills it in only on acceptance. ReferenceSampleBits then turns a
 * plane and a displayed pixel into a byte position, so it needs an accepted layout and coordinates
 * inside the image. ReferenceKind stands apart and looks only at the opening bytes.
 */
#include "reference_layout.h"

#include <cstring>

namespace {

// Each byte is widened before its shift, as a top byte of 128 or more shifted by 24 would not fit
// a signed int. Bytes 1, 2, 0, 0 give 513.
std::uint32_t U32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::int32_t I32(const std::uint8_t* p) { return static_cast<std::int32_t>(U32(p)); }

std::uint32_t U16(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8; }

// Either factor alone beyond the file already decides; otherwise the product
// is at most size squared, which 64 bits hold for any input below 4 GiB.
bool DataEndsWithin(std::int64_t offset, std::int64_t rowBytes, std::int64_t rows, std::size_t size) {
  // The casts need non-negative arguments, which both callers ensure by refusing bad sizes first.
  const std::uint64_t length = size;
  if (static_cast<std::uint64_t>(rowBytes) > length || static_cast<std::uint64_t>(rows) > length) return false;
  const std::uint64_t end = static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(rowBytes) * static_cast<std::uint64_t>(rows);
  return end <= length;
}

// A bare return leaves the verdict at its initial Truncated. The header takes 11 bytes and a pixel
// 12, so a 2 x 2 image needs 11 + 24 * 2 = 59 bytes.
void ReferenceImaLayout(const std::uint8_t* file, std::size_t size, ReferenceLayout* layout) {
  if (size < 11) return;
  const std::int32_t width = I32(file + 3);
  const std::int32_t height = I32(file + 7);
  if (width < 1 || height < 1) return;
  if (!DataEndsWithin(11, 12 * static_cast<std::int64_t>(width), height, size)) return;
  layout->verdict = FileError::None;
  layout->width = width;
  layout->height = height;
  layout->pixelOffset = 11;
  layout->rowBytes = 12 * static_cast<std::int64_t>(width);
}

void ReferenceBmpLayout(const std::uint8_t* file, std::size_t size, ReferenceLayout* layout) {
  // The information header's size lies in bytes 14 to 17, so nothing can be judged with fewer than
  // 18.
  if (size < 18) return;
  const std::uint32_t infoSize = U32(file + 14);
  if (infoSize != 40 && infoSize != 52 && infoSize != 56 && infoSize != 108 && infoSize != 124) {
    layout->verdict = FileError::UnsupportedBmp;
    return;
  }
  // This comes after the size test, so an unlisted header size is reported as unsupported even in
  // a short file. The accepted sizes also guarantee that the fields up to byte 33 can be read.
  if (size < 14 + infoSize) return;
  if (U16(file + 28) != 24 || U32(file + 30) != 0) {
    layout->verdict = FileError::UnsupportedBmp;
    return;
  }
  const std::int32_t width = I32(file + 18);
  const std::int32_t height = I32(file + 22);
  // INT32_MIN is refused because its absolute value does not fit the 32-bit height.
  if (width < 1 || height == 0 || height == INT32_MIN) return;
  const std::int64_t rows = height < 0 ? -static_cast<std::int64_t>(height) : height;
  // Adding width % 4 rounds the row up to a multiple of 4: width 5 gives 15 + 1 = 16 bytes.
  const std::int64_t rowBytes = 3 * static_cast<std::int64_t>(width) + width % 4;
  const std::int64_t offset = U32(file + 10);
  // The pixels may start later than the end of the headers but never inside them.
  if (offset < 14 + static_cast<std::int64_t>(infoSize)) return;
  if (!DataEndsWithin(offset, rowBytes, rows, size)) return;
  layout->verdict = FileError::None;
  layout->width = width;
  layout->height = static_cast<std::int32_t>(rows);
  layout->pixelOffset = offset;
  layout->rowBytes = rowBytes;
  layout->topDown = height < 0;
}

// The first card, or what there is of it: "SIMPLE", blanks to 8 bytes, "= ",
// blanks, the logical T, blanks, then its end or a comment.
bool BeginsAsFits(const std::uint8_t* file, std::size_t size) {
  const std::size_t card = size < 80 ? size : 80;
  if (card < 10 || std::memcmp(file, "SIMPLE  = ", 10) != 0) return false;
  std::size_t at = 10;
  while (at < card && file[at] == ' ') ++at;
  // The length is tested first, so a file that ends in the blanks is not read past its end.
  if (at == card || file[at] != 'T') return false;
  for (++at; at < card && file[at] == ' ';) ++at;
  // A file cut off right after the T still passes, while "SIMPLE  = TRUE" fails at the R.
  return at == card || file[at] == '/';
}

// Rows are stored bottom first unless topDown is set: with height 4, y = 0 is stored row 3. The
// IMA layout never sets topDown, so it takes this path too.
std::int64_t StoredRow(const ReferenceLayout& layout, std::int32_t y) {
  return layout.topDown ? y : static_cast<std::int64_t>(layout.height) - 1 - y;
}

}  // namespace

void ReferenceLayoutOf(ImageKind kind, const std::uint8_t* file, std::size_t size, ReferenceLayout* layout) {
  *layout = ReferenceLayout{};
  if (kind == ImageKind::Bmp) {
    ReferenceBmpLayout(file, size, layout);
  } else {
    ReferenceImaLayout(file, size, layout);
  }
}

std::uint32_t ReferenceSampleBits(ImageKind kind, const std::uint8_t* file, const ReferenceLayout& layout, int p,
                                  std::int32_t x, std::int32_t y) {
  const std::int64_t row = layout.pixelOffset + StoredRow(layout, y) * layout.rowBytes;
  if (kind == ImageKind::Bmp) return FloatBits(static_cast<float>(file[row + 3 * static_cast<std::int64_t>(x) + p]));
  // Taken as bits and not as a float, so that NaN patterns compare exactly. In a 3 x 2 image,
  // plane 2 of pixel (1, 0) is at 11 + 36 + 12 + 8 = 67.
  return U32(file + row + 12 * static_cast<std::int64_t>(x) + 4 * p);
}

// On false, kind keeps whatever the caller had in it.
bool ReferenceKind(const std::uint8_t* file, std::size_t size, ImageKind* kind) {
  if (size >= 2 && file[0] == 'B' && file[1] == 'M') {
    *kind = ImageKind::Bmp;
    return true;
  }
  if (size >= 3 && file[0] == 'I' && file[1] == 'M' && file[2] == 'A') {
    *kind = ImageKind::Ima;
    return true;
  }
  if (BeginsAsFits(file, size)) {
    *kind = ImageKind::Fits;
    return true;
  }
  return false;
}

// Copying the bytes is the defined way to see a float's representation; a pointer cast would break
// the aliasing rules.
std::uint32_t FloatBits(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}
