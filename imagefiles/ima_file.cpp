/*
 * Reads and writes IMA images held as plane, column, row arrays, while the file runs row by row.
 * The three readers hand the stored layout and the threaded spreading to the shared row reader,
 * fixing the kind to IMA. The writer goes the other way, gathering each row across the columns.
 */
#include "ima_file.h"

#include "fatal.h"
#include "image_rows.h"
#include "raw_file.h"

#include <cstring>
#include <vector>

void ReadImaSize(const char* name, std::int32_t* width, std::int32_t* height) {
  ReadStoredSize(name, ImageKindIma, width, height);
}

void ReadImaPlaced(const char* name, std::int32_t minShiftX, std::int32_t minShiftY,
                   std::int32_t wholeShiftX, std::int32_t wholeShiftY, std::int32_t* width,
                   std::int32_t* height, PlaneImage target, std::int32_t targetWidth,
                   std::int32_t targetHeight) {
  ReadPlacedImage(name, ImageKindIma, minShiftX, minShiftY, wholeShiftX, wholeShiftY, width, height, target,
                  targetWidth, targetHeight);
}

void ReadIma(const char* name, PlaneImage image, std::int32_t width, std::int32_t height) {
  ImageRows rows;
  OpenImageRows(name, ImageKindIma, &rows);
  // ReadRowsInto goes by the header's size and never sees the size of the array, so a mismatch
  // must stop here, before any sample is written.
  if (rows.layout.width != width || rows.layout.height != height) ReportFatal(MessageTruncated, name);
  ReadRowsInto(&rows, image, 0, 0);
  CloseImageRows(&rows);
}

void WriteIma(const char* name, PlaneImage image, std::int32_t width, std::int32_t height) {
  ReplacingFile file;
  BeginReplacingFile(name, &file);
  std::uint8_t header[ImaHeaderBytes] = {'I', 'M', 'A'};
  StoreLittleEndianU32(static_cast<std::uint32_t>(width), header + 3);
  StoreLittleEndianU32(static_cast<std::uint32_t>(height), header + 7);
  AppendToReplacingFile(&file, header, sizeof header);
  // An empty image is written as its 11 header bytes alone.
  if (width > 0 && height > 0) {
    std::vector<std::uint8_t> row(static_cast<std::size_t>(ImaPixelBytes * width));
    for (std::int32_t y = height - 1; y >= 0; --y) {
      std::uint8_t* out = row.data();
      for (std::int32_t x = 0; x < width; ++x) {
        for (int p = 0; p < PlaneCount; ++p) {
          // Neighbours in a file row lie in different columns, so samples are picked singly, their
          // bits unchanged.
          std::memcpy(out, &image[p][x][y], 4);
          out += 4;
        }
      }
      AppendToReplacingFile(&file, row.data(), row.size());
    }
  }
  FinishReplacingFile(&file);
}
