// Files through low-level handles: opening for reading, positioned reads,
// lengths, little-endian fields, and the replacing writer that every output
// of the tools goes through.
#pragma once

#include "file_errors.h"

#include <cstdint>
#include <list>
#include <string>
#include <vector>

// What an opened name is, for the readers that take more than regular files.
enum class OpenedKind { Regular, Folder, Pipe, Other };

// Opens name for reading without waiting: a FIFO that nobody writes opens at
// once (and then reads as empty) instead of holding the run in open(). The
// handle reads as usual afterwards, waiting for a pipe's writer. FileError::
// NotFound when name cannot be opened, NotRegularFile for a socket (which
// open() refuses).
FileError OpenWithoutWaiting(const char* name, int* file, OpenedKind* kind);

// A frame: FileError::NotFound when name cannot be opened for reading,
// NotRegularFile for a FIFO, a device or a socket (never waited for), which
// holds no image at a fixed place. A folder opens, and its reads then fail.
FileError OpenForReading(const char* name, int* file);
void CloseFile(int file);

// Reads count bytes at offset without moving any file position; safe to call
// from several threads on one handle. False when fewer arrive.
bool ReadExactlyAt(int file, std::uint8_t* buffer, std::int64_t count, std::int64_t offset);
// Up to count bytes at offset; returns how many arrived.
std::int64_t ReadUpToAt(int file, std::uint8_t* buffer, std::int64_t count, std::int64_t offset);

// Every one of count bytes written at the handle's position (a file's, a
// pipe's), or read from it, short writes and reads resumed; false when the
// handle fails or, reading, ends first.
bool WriteAllBytes(int file, const std::uint8_t* bytes, std::size_t count);
bool ReadAllBytes(int file, std::uint8_t* bytes, std::size_t count);

// Length of an open file; 0 for anything that is not a regular file.
std::int64_t FileLength(int file);

// The folder of a name as given, "." when it has none.
std::string FolderOfName(const std::string& name);

// Asks for large pages over [begin, end) of memory about to be written for
// the first time. Only advice: contents and results do not change.
void AdviseLargePages(const void* begin, const void* end);

std::int32_t LittleEndianI32(const std::uint8_t* bytes);
std::uint32_t LittleEndianU32(const std::uint8_t* bytes);
std::uint16_t LittleEndianU16(const std::uint8_t* bytes);
void StoreLittleEndianU32(std::uint32_t value, std::uint8_t* bytes);
void StoreLittleEndianU16(std::uint16_t value, std::uint8_t* bytes);

// A file being written: the bytes go to a temporary file of its own in the
// same folder, which takes the name only once it is complete and flushed to
// the disk, so that the old file of that name survives any failure, a power
// cut included, and runs writing one name at once each put a whole file
// there. On Linux the temporary file has no name until just before the
// rename (a killed run leaves nothing); elsewhere, or where the file system
// refuses that, it is "NAME.ecriture.PID.N", created exclusively, and a later
// run that writes NAME removes those of runs that are gone. Append and
// WriteAt return false on failure; the caller then gives the file up with
// AbandonReplacingFile. A file neither finished nor abandoned is given up
// when the record goes (a failed allocation on the way, say).
struct ReplacingFile {
  std::string name;
  std::string temporaryName;  // empty while the temporary file has no name
  int file = -1;
  std::vector<std::uint8_t> pending;
  bool appendFailed = false;  // then the file is never put in place
  ReplacingFile() = default;
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;
  ~ReplacingFile();
};

// False when the temporary file cannot be made (a missing or read-only
// folder) or name is a folder: begun before a run's work, it checks that the
// output can be written at all.
bool BeginReplacingFile(const char* name, ReplacingFile* file);
bool AppendToReplacingFile(ReplacingFile* file, const std::uint8_t* bytes, std::size_t count);
// Writes count bytes at offset, nothing pending in between (call
// FlushReplacingFile first); safe to call from several threads on one file.
bool WriteReplacingFileAt(const ReplacingFile& file, const std::uint8_t* bytes, std::size_t count,
                          std::int64_t offset);
bool FlushReplacingFile(ReplacingFile* file);
// Writes what is pending and puts the file in place of the name; on failure
// the temporary file is removed and the old file kept.
bool FinishReplacingFile(ReplacingFile* file);
void AbandonReplacingFile(ReplacingFile* file);

// The outputs of one run, which belong together: each is written to its own
// temporary file, and none takes its name before all are complete and
// flushed. The renames are done holding a lock (flock) on each output's
// folder, so that runs of these tools writing the same names one after the
// other in time each rename their whole set at once: the names end up
// holding one run's set. What is not put in place is given up when the
// record goes.
struct ReplacingFiles {
  std::list<ReplacingFile> files;  // in the order begun, which is the order of the renames
};

// Begins name as one more output of the run; nullptr when it cannot be
// begun (the others stay as they are).
ReplacingFile* BeginOneOfReplacingFiles(const char* name, ReplacingFiles* files);
// Every file finished and flushed, then all renamed into place. False with
// the name of the file that failed in *failedName; a failure before the
// renames (a write, the flush) keeps every old file, and only a rename that
// fails after others succeeded leaves those others in place.
bool FinishReplacingFiles(ReplacingFiles* files, std::string* failedName);
void AbandonReplacingFiles(ReplacingFiles* files);
