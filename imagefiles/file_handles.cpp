#include "file_handles.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>

#include <dirent.h>
#include <signal.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t WriteBlockBytes = 256 * 1024;

// A block's worth or more, once written, is handed to the disk at once
// (without waiting), so that the flush before the rename finds the bytes of
// a large output already on their way while the run writes its next ones.
bool WriteAll(int file, const std::uint8_t* bytes, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = write(file, bytes + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  if (count >= WriteBlockBytes) {
    const off_t end = lseek(file, 0, SEEK_CUR);
    const off_t length = static_cast<off_t>(count);
    if (end >= length) sync_file_range(file, end - length, length, SYNC_FILE_RANGE_WRITE);
  }
  return true;
}

bool WritePending(ReplacingFile* file) {
  const bool written = WriteAll(file->file, file->pending.data(), file->pending.size());
  file->pending.clear();
  if (!written) file->appendFailed = true;
  return written;
}

}  // namespace

FileError OpenWithoutWaiting(const char* name, int* file, OpenedKind* kind) {
  do {
    *file = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (*file < 0 && errno == EINTR);
  // open() refuses a socket (and a device without its driver) with ENXIO.
  if (*file < 0) return errno == ENXIO ? FileError::NotRegularFile : FileError::NotFound;
  struct stat info;
  const int flags = fcntl(*file, F_GETFL);
  if (fstat(*file, &info) != 0 || flags < 0 || fcntl(*file, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    CloseFile(*file);
    *file = -1;
    return FileError::NotFound;
  }
  *kind = S_ISREG(info.st_mode)    ? OpenedKind::Regular
          : S_ISDIR(info.st_mode)  ? OpenedKind::Folder
          : S_ISFIFO(info.st_mode) ? OpenedKind::Pipe
                                   : OpenedKind::Other;
  return FileError::None;
}

FileError OpenForReading(const char* name, int* file) {
  OpenedKind kind = OpenedKind::Other;
  const FileError opened = OpenWithoutWaiting(name, file, &kind);
  if (opened != FileError::None || kind == OpenedKind::Regular || kind == OpenedKind::Folder) return opened;
  CloseFile(*file);
  *file = -1;
  return FileError::NotRegularFile;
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

bool WriteAllBytes(int file, const std::uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t written = write(file, bytes, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
  return true;
}

bool ReadAllBytes(int file, std::uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t got = read(file, bytes, count);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    count -= static_cast<std::size_t>(got);
  }
  return true;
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

bool IsFolder(const std::string& name) {
  struct stat info;
  return stat(name.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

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
  file->appendFailed = false;
  // A folder of that name could not be replaced by the rename at the end.
  if (IsFolder(file->name)) return false;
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
  if (count >= WriteBlockBytes) {
    if (WritePending(file) && WriteAll(file->file, bytes, count)) return true;
    file->appendFailed = true;
    return false;
  }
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

namespace {

// What is pending written, the data flushed to the disk and the temporary
// file named and closed: all that comes before the rename. False when any of
// it fails, or when the name has become a folder, which no rename replaces;
// the caller then abandons the file.
bool ReadyForRename(ReplacingFile* file) {
  const bool ready = !file->appendFailed && !IsFolder(file->name) && WritePending(file) && fdatasync(file->file) == 0 &&
                     (!file->temporaryName.empty() || NameTheTemporary(file));
  if (!ready) return false;
  const int handle = file->file;
  file->file = -1;
  return close(handle) == 0;
}

struct FolderLock {
  dev_t device = 0;
  ino_t inode = 0;
  int handle = -1;
};

// Each folder of the files locked once, in the order of the folders'
// identities, so that runs sharing folders never wait on each other in a
// circle. A folder that cannot be opened for reading is not locked.
std::vector<FolderLock> LockFolders(ReplacingFile* const* files, std::size_t count) {
  std::vector<FolderLock> locks;
  for (std::size_t i = 0; i < count; ++i) {
    FolderLock lock;
    lock.handle = open(FolderOfName(files[i]->name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat info;
    if (lock.handle < 0) continue;
    if (fstat(lock.handle, &info) != 0) {
      close(lock.handle);
      continue;
    }
    lock.device = info.st_dev;
    lock.inode = info.st_ino;
    locks.push_back(lock);
  }
  const auto identity = [](const FolderLock& lock) { return std::make_tuple(lock.device, lock.inode); };
  std::sort(locks.begin(), locks.end(),
            [&](const FolderLock& a, const FolderLock& b) { return identity(a) < identity(b); });
  std::vector<FolderLock> distinct;
  for (const FolderLock& lock : locks) {
    if (!distinct.empty() && identity(distinct.back()) == identity(lock)) {
      close(lock.handle);
      continue;
    }
    while (flock(lock.handle, LOCK_EX) != 0 && errno == EINTR) {
    }
    distinct.push_back(lock);
  }
  return distinct;
}

void UnlockFolders(const std::vector<FolderLock>& locks) {
  for (const FolderLock& lock : locks) close(lock.handle);
}

// The data reach the disk before the names move to them, and the folders
// after, so that a power cut leaves the old files or the new ones. Every file
// is made ready before the first rename.
bool PutInPlace(ReplacingFile* const* files, std::size_t count, std::string* failedName) {
  for (std::size_t i = 0; i < count; ++i) {
    if (ReadyForRename(files[i])) continue;
    *failedName = files[i]->name;
    for (std::size_t k = 0; k < count; ++k) AbandonReplacingFile(files[k]);
    return false;
  }
  const std::vector<FolderLock> locks = LockFolders(files, count);
  bool renamed = true;
  for (std::size_t i = 0; i < count; ++i) {
    if (renamed && std::rename(files[i]->temporaryName.c_str(), files[i]->name.c_str()) == 0) {
      files[i]->temporaryName.clear();
      continue;
    }
    if (renamed) *failedName = files[i]->name;
    renamed = false;
    AbandonReplacingFile(files[i]);
  }
  UnlockFolders(locks);
  for (std::size_t i = 0; i < count; ++i) FlushFolder(files[i]->name);
  return renamed;
}

}  // namespace

bool FinishReplacingFile(ReplacingFile* file) {
  std::string failedName;
  return PutInPlace(&file, 1, &failedName);
}

ReplacingFile::~ReplacingFile() { AbandonReplacingFile(this); }

ReplacingFile* BeginOneOfReplacingFiles(const char* name, ReplacingFiles* files) {
  files->files.emplace_back();
  if (BeginReplacingFile(name, &files->files.back())) return &files->files.back();
  files->files.pop_back();
  return nullptr;
}

bool FinishReplacingFiles(ReplacingFiles* files, std::string* failedName) {
  std::vector<ReplacingFile*> all;
  for (ReplacingFile& file : files->files) all.push_back(&file);
  return PutInPlace(all.data(), all.size(), failedName);
}

void AbandonReplacingFiles(ReplacingFiles* files) {
  for (ReplacingFile& file : files->files) AbandonReplacingFile(&file);
}

void AbandonReplacingFile(ReplacingFile* file) {
  if (file->file >= 0) close(file->file);
  file->file = -1;
  if (!file->temporaryName.empty()) unlink(file->temporaryName.c_str());
  file->temporaryName.clear();
}
