// A run's camera raw files, decoded once each. A compressed raw cannot be
// read a few rows at a time, and a run reads its frames many times (once per
// pass, once per band of the canvas), so the first opening of a raw file
// decodes it (raw_format) into an uncompressed FITS mosaic of 16-bit
// samples in a folder of the run's own, and every opening after it, in any
// pass, reads that FITS file by positioned reads like any stored frame. The
// folder stands beside the run's output (".bruts.PID.N"); it and every
// mosaic in it are removed when the run's RawDecodesScope ends, on every
// way out of the tool's run function; those of a run that was killed are
// removed by the next run that decodes beside them. Decodings happen one at a time, so
// that a run holds at most one raw file's decoding in memory beside its own
// budget.
#pragma once

#include "capture_info.h"
#include "file_errors.h"

#include <string>

// The run's decodings from its beginning to its end: the folder is made
// beside besideName (an output of the run) at the first raw file opened, and
// removed with its mosaics when the scope ends. Without a scope (a library
// test, a fuzz target), every opening decodes afresh into a folder in the
// system's temporary folder, which holds the latest decoding alone and is
// removed at the process's exit.
struct RawDecodesScope {
  explicit RawDecodesScope(const std::string& besideName);
  ~RawDecodesScope();
  RawDecodesScope(const RawDecodesScope&) = delete;
  RawDecodesScope& operator=(const RawDecodesScope&) = delete;
};

struct DecodedRaw {
  std::string mosaicName;  // the FITS mosaic to read
  float whiteLevel = 65535.0f;
  CaptureInfo capture;
};

// The decoded mosaic of the open file name (file its handle, length bytes),
// decoded now if this run has not yet: FileError::None with decoded filled;
// NotBmpOrIma for a file that is no camera raw, the decoding's refusals
// (raw_format.h), CannotWrite naming the mosaic that cannot be written (the
// run's output when the folder cannot be made beside it).
FileError DecodedRawOf(const char* name, int file, std::int64_t length, DecodedRaw* decoded);
