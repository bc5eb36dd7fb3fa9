// Raw byte access to image files through low-level handles: whole reads,
// lengths, and the replace-by-rename writer shared by both formats.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Opens for reading only; ends the run with "Fichier introuvable" on failure.
int OpenImageForReading(const char* name);
void CloseImageFile(int fd);

// Asks for large pages over the whole large pages inside [begin, end) of
// memory about to be written for the first time: for a whole image, small
// pages make that first touch cost more than the copy itself. Only advice:
// contents and results do not change.
void AdviseLargePages(const void* begin, const void* end);

// Reads up to count bytes at the current position; returns how many arrived
// (fewer only at the end of the file or on a read error).
std::int64_t ReadUpTo(int fd, std::uint8_t* buffer, std::int64_t count);
bool ReadExactly(int fd, std::uint8_t* buffer, std::int64_t count);
// Reads count bytes at offset without moving the file position; safe to call
// from several threads on one handle.
bool ReadExactlyAt(int fd, std::uint8_t* buffer, std::int64_t count, std::int64_t offset);
bool SeekTo(int fd, std::int64_t offset);

// Length of an open file; 0 for anything that is not a regular file.
std::int64_t OpenFileLength(int fd);

std::int32_t LittleEndianI32(const std::uint8_t* bytes);
std::uint32_t LittleEndianU32(const std::uint8_t* bytes);
std::uint16_t LittleEndianU16(const std::uint8_t* bytes);
void StoreLittleEndianU32(std::uint32_t value, std::uint8_t* bytes);
void StoreLittleEndianU16(std::uint16_t value, std::uint8_t* bytes);

// A file being written: bytes go to "<name>.ecriture.tmp" in the same folder,
// which is renamed over the name once complete. Any failure removes the
// temporary file, keeps the old one, and ends with "Impossible d'écrire".
struct ReplacingFile {
  std::string name;
  std::string temporaryName;
  int fd = -1;
  std::vector<std::uint8_t> pending;
};

void BeginReplacingFile(const char* name, ReplacingFile* file);
void AppendToReplacingFile(ReplacingFile* file, const std::uint8_t* bytes, std::size_t count);
void FinishReplacingFile(ReplacingFile* file);
// Writes what is pending; the file position is then the end of the appended bytes.
void FlushReplacingFile(ReplacingFile* file);
// Writes count bytes at offset without moving the file position, nothing
// pending in between; safe to call from several threads on one file. False
// on failure: the caller then gives the file up with AbandonReplacingFile.
bool WriteReplacingFileAt(const ReplacingFile& file, const std::uint8_t* bytes, std::size_t count,
                          std::int64_t offset);
// Removes the temporary file and ends with "Impossible d'écrire".
[[noreturn]] void AbandonReplacingFile(ReplacingFile* file);
