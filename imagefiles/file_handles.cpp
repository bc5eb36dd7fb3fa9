#include "file_handles.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t WriteBlockBytes = 256 * 1024;
constexpr const char* TemporarySuffix = ".ecriture.tmp";

bool WriteAll(int file, const std::uint8_t* bytes, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = write(file, bytes + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool WritePending(ReplacingFile* file) {
  const bool written = WriteAll(file->file, file->pending.data(), file->pending.size());
  file->pending.clear();
  return written;
}

}  // namespace

FileError OpenForReading(const char* name, int* file) {
  do {
    *file = open(name, O_RDONLY | O_CLOEXEC);
  } while (*file < 0 && errno == EINTR);
  return *file < 0 ? FileError::NotFound : FileError::None;
}

void CloseFile(int file) {
  if (file >= 0) close(file);
}

std::int64_t ReadUpToAt(int file, std::uint8_t* buffer, std::int64_t count, std::int64_t offset) {
  std::int64_t done = 0;
  while (done < count) {
    const ssize_t n = pread(file, buffer + done, static_cast<std::size_t>(count - done),
                            static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

bool ReadExactlyAt(int file, std::uint8_t* buffer, std::int64_t count, std::int64_t offset) {
  return ReadUpToAt(file, buffer, count, offset) == count;
}

std::int64_t FileLength(int file) {
  struct stat info;
  if (fstat(file, &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  return static_cast<std::int64_t>(info.st_size);
}

void AdviseLargePages(const void* begin, const void* end) {
  const std::uintptr_t large = 2 * 1024 * 1024;
  const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(begin) + large - 1) / large * large;
  const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(end) / large * large;
  if (first < last) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

std::uint32_t LittleEndianU32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

std::int32_t LittleEndianI32(const std::uint8_t* bytes) {
  return static_cast<std::int32_t>(LittleEndianU32(bytes));
}

std::uint16_t LittleEndianU16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

void StoreLittleEndianU32(std::uint32_t value, std::uint8_t* bytes) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void StoreLittleEndianU16(std::uint16_t value, std::uint8_t* bytes) {
  bytes[0] = static_cast<std::uint8_t>(value);
  bytes[1] = static_cast<std::uint8_t>(value >> 8);
}

bool BeginReplacingFile(const char* name, ReplacingFile* file) {
  file->name = name;
  file->temporaryName = file->name + TemporarySuffix;
  file->pending.clear();
  file->pending.reserve(WriteBlockBytes);
  // O_TRUNC without O_EXCL: a temporary file left by a run that was killed is
  // reused and renamed away by this one. O_NOFOLLOW: never write through a link.
  do {
    file->file = open(file->temporaryName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (file->file < 0 && errno == EINTR);
  return file->file >= 0;
}

bool AppendToReplacingFile(ReplacingFile* file, const std::uint8_t* bytes, std::size_t count) {
  // A block's worth or more goes straight to the file, after what is pending.
  if (count >= WriteBlockBytes) return WritePending(file) && WriteAll(file->file, bytes, count);
  while (count > 0) {
    const std::size_t room = WriteBlockBytes - file->pending.size();
    const std::size_t take = count < room ? count : room;
    file->pending.insert(file->pending.end(), bytes, bytes + take);
    bytes += take;
    count -= take;
    if (file->pending.size() == WriteBlockBytes && !WritePending(file)) return false;
  }
  return true;
}

bool FlushReplacingFile(ReplacingFile* file) { return WritePending(file); }

bool WriteReplacingFileAt(const ReplacingFile& file, const std::uint8_t* bytes, std::size_t count,
                          std::int64_t offset) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n =
        pwrite(file.file, bytes + done, count - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool FinishReplacingFile(ReplacingFile* file) {
  if (!WritePending(file)) {
    AbandonReplacingFile(file);
    return false;
  }
  const int handle = file->file;
  file->file = -1;
  if (close(handle) != 0 || std::rename(file->temporaryName.c_str(), file->name.c_str()) != 0) {
    AbandonReplacingFile(file);
    return false;
  }
  return true;
}

void AbandonReplacingFile(ReplacingFile* file) {
  if (file->file >= 0) close(file->file);
  file->file = -1;
  unlink(file->temporaryName.c_str());
}
