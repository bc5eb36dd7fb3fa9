#include "file_handles.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <dirent.h>
#include <signal.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t WriteBlockBytes = 256 * 1024;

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

std::string FolderOfName(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

namespace {

constexpr const char* TemporaryInfix = ".ecriture.";

std::string TemporaryPrefix(const std::string& name) { return name + TemporaryInfix; }

// "NAME.ecriture.PID.N": unique among the runs of this machine at one time.
std::string TemporaryNameFor(const std::string& name, std::uint64_t attempt) {
  return TemporaryPrefix(name) + std::to_string(getpid()) + "." + std::to_string(attempt);
}

// Removes the named temporary files of NAME whose run has ended: a name
// whose PID no longer runs, or the fixed name of earlier versions.
void RemoveStaleTemporaries(const std::string& name) {
  const std::string folder = FolderOfName(name);
  const std::string prefix = TemporaryPrefix(name.substr(name.rfind('/') + 1));
  DIR* entries = opendir(folder.c_str());
  if (entries == nullptr) return;
  while (const dirent* entry = readdir(entries)) {
    const std::string entryName = entry->d_name;
    if (entryName.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = entryName.substr(prefix.size());
    const long pid = std::strtol(rest.c_str(), nullptr, 10);
    const bool ended = rest == "tmp" || (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
    if (ended) unlinkat(dirfd(entries), entry->d_name, 0);
  }
  closedir(entries);
}

// Creates the temporary file under a fresh unique name.
bool CreateNamedTemporary(ReplacingFile* file) {
  for (std::uint64_t attempt = 0; attempt < 1000; ++attempt) {
    file->temporaryName = TemporaryNameFor(file->name, attempt);
    do {
      file->file = open(file->temporaryName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (file->file < 0 && errno == EINTR);
    if (file->file >= 0) return true;
    if (errno != EEXIST) break;
  }
  file->temporaryName.clear();
  return false;
}

// Gives the unnamed temporary file a fresh unique name, just before the rename.
bool NameTheTemporary(ReplacingFile* file) {
  const std::string handle = "/proc/self/fd/" + std::to_string(file->file);
  for (std::uint64_t attempt = 0; attempt < 1000; ++attempt) {
    const std::string candidate = TemporaryNameFor(file->name, attempt);
    if (linkat(AT_FDCWD, handle.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      file->temporaryName = candidate;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Asks for the folder's entry of the renamed file to reach the disk too. The
// file is in place by then: a folder that cannot be flushed (one that cannot
// be opened for reading) does not make the write a failure.
void FlushFolder(const std::string& name) {
  const int folder = open(FolderOfName(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  fsync(folder);
  close(folder);
}

}  // namespace

bool BeginReplacingFile(const char* name, ReplacingFile* file) {
  file->name = name;
  file->temporaryName.clear();
  file->pending.clear();
  file->pending.reserve(WriteBlockBytes);
  RemoveStaleTemporaries(file->name);
#ifdef O_TMPFILE
  do {
    file->file = open(FolderOfName(file->name).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  } while (file->file < 0 && errno == EINTR);
  if (file->file >= 0) return true;
#endif
  return CreateNamedTemporary(file);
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

// The data reach the disk before the name moves to them, and the folder
// after, so that a power cut leaves the old file or the new one.
bool FinishReplacingFile(ReplacingFile* file) {
  const bool complete = WritePending(file) && fdatasync(file->file) == 0 &&
                        (!file->temporaryName.empty() || NameTheTemporary(file));
  if (!complete) {
    AbandonReplacingFile(file);
    return false;
  }
  const int handle = file->file;
  file->file = -1;
  if (close(handle) != 0 || std::rename(file->temporaryName.c_str(), file->name.c_str()) != 0) {
    AbandonReplacingFile(file);
    return false;
  }
  file->temporaryName.clear();
  FlushFolder(file->name);
  return true;
}

void AbandonReplacingFile(ReplacingFile* file) {
  if (file->file >= 0) close(file->file);
  file->file = -1;
  if (!file->temporaryName.empty()) unlink(file->temporaryName.c_str());
  file->temporaryName.clear();
}
