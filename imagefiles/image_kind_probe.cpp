/*
 * Reads up to three bytes and picks the kind from them; two bytes suffice for "BM", while "IMA"
 * needs all three.
 */
#include "image_kind_probe.h"

#include "fatal.h"
#include "raw_file.h"

ImageKind ProbeImageKind(const char* name) {
  const int fd = OpenImageForReading(name);
  std::uint8_t start[3] = {0, 0, 0};
  const std::int64_t got = ReadUpTo(fd, start, 3);
  CloseImageFile(fd);
  if (got >= 2 && start[0] == 'B' && start[1] == 'M') return ImageKindBmp;
  if (got == 3 && start[0] == 'I' && start[1] == 'M' && start[2] == 'A') return ImageKindIma;
  ReportFatal(MessageNotBmpOrIma, name);
}
