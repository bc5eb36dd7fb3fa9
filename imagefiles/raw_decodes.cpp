#include "raw_decodes.h"

#include "file_handles.h"
#include "fits_format.h"
#include "raw_format.h"
#include "tool_help.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A raw file as it was when decoded: the same file, unchanged since.
struct RawIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modifiedNanoseconds = 0;
};

struct Decoding {
  RawIdentity identity;
  DecodedRaw decoded;
};

// The process's decodings: one run at a time, guarded for the threads that
// open frames.
struct RunDecodings {
  std::mutex lock;
  std::string besideName;    // the run's output the folder stands beside
  std::string parentFolder;  // where the folder is made; empty: the system's temporary folder
  bool scoped = false;
  std::string folder;        // made at the first decoding; empty before
  std::int64_t made = 0;     // mosaics written so far
  std::vector<Decoding> decodings;
  bool exitCleanupSet = false;
};

RunDecodings& Decodings() {
  static RunDecodings decodings;
  return decodings;
}

bool SameIdentity(const RawIdentity& a, const RawIdentity& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modifiedNanoseconds == b.modifiedNanoseconds;
}

bool IdentityOf(int file, RawIdentity* identity) {
  struct stat info {};
  if (fstat(file, &info) != 0) return false;
  identity->device = info.st_dev;
  identity->inode = info.st_ino;
  identity->size = info.st_size;
  identity->modifiedNanoseconds = std::int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
  return true;
}

// Every mosaic and the folder removed, the decodings forgotten; the caller
// holds the lock.
void RemoveDecodings(RunDecodings* run) {
  for (const Decoding& decoding : run->decodings) unlink(decoding.decoded.mosaicName.c_str());
  if (!run->folder.empty()) rmdir(run->folder.c_str());
  run->folder.clear();
  run->decodings.clear();
  run->made = 0;
}

void RemoveAtExit() {
  RunDecodings& run = Decodings();
  std::lock_guard<std::mutex> hold(run.lock);
  RemoveDecodings(&run);
}

std::string TemporaryParent() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

constexpr const char* FolderPrefix = ".bruts.";

// Removes the folders, and their mosaics, that runs killed on the way left in
// parent: ".bruts.PID.N" whose PID no longer runs.
void RemoveFoldersOfEndedRuns(const std::string& parent) {
  DIR* entries = opendir(parent.c_str());
  if (entries == nullptr) return;
  const std::string prefix = FolderPrefix;
  while (const dirent* entry = readdir(entries)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    if (pid <= 0 || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    const int folder = openat(dirfd(entries), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) continue;
    if (DIR* mosaics = fdopendir(folder)) {
      while (const dirent* mosaic = readdir(mosaics)) {
        if (mosaic->d_name[0] != '.') unlinkat(folder, mosaic->d_name, 0);
      }
      closedir(mosaics);
    } else {
      close(folder);
    }
    unlinkat(dirfd(entries), entry->d_name, AT_REMOVEDIR);
  }
  closedir(entries);
}

// The run's folder, made now if it is not yet: ".bruts.PID.N" in the parent,
// N the first number free, once the folders of ended runs are gone.
bool MakeFolder(RunDecodings* run) {
  if (!run->folder.empty()) return true;
  if (!run->scoped && !run->exitCleanupSet) {
    std::atexit(RemoveAtExit);
    run->exitCleanupSet = true;
  }
  const std::string parent = run->scoped ? run->parentFolder : TemporaryParent();
  RemoveFoldersOfEndedRuns(parent);
  for (int n = 0; n < 1000; ++n) {
    const std::string folder = parent + "/" + FolderPrefix + std::to_string(getpid()) + "." + std::to_string(n);
    if (mkdir(folder.c_str(), 0700) == 0) {
      run->folder = folder;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// The mosaic as a FITS file of its own: the header, the rows from the top,
// the padding.
bool WriteMosaic(const RawMosaic& mosaic, const std::string& name) {
  const int file = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (file < 0) return false;
  const std::string program = std::string("lumsum ") + ProjectVersion();
  const std::vector<std::uint8_t> header =
      FitsMosaicHeader(mosaic.width, mosaic.height, RawPatternName(mosaic.filter), mosaic.capture, program.c_str(),
                       FitsDate(std::time(nullptr)).c_str());
  bool written = WriteAllBytes(file, header.data(), header.size());
  // Rows a block at a time: a few megabytes whatever the frame's size.
  constexpr std::int64_t BlockRows = 64;
  std::vector<std::uint8_t> block(static_cast<std::size_t>(BlockRows * 2 * mosaic.width));
  for (std::int64_t first = 0; written && first < mosaic.height; first += BlockRows) {
    const std::int64_t rows = std::min<std::int64_t>(BlockRows, mosaic.height - first);
    for (std::int64_t y = 0; y < rows; ++y) {
      EncodeFitsU16Row(mosaic.photosites.data() + (first + y) * mosaic.width, mosaic.width,
                       block.data() + y * 2 * mosaic.width);
    }
    written = WriteAllBytes(file, block.data(), static_cast<std::size_t>(rows * 2 * mosaic.width));
  }
  const std::vector<std::uint8_t> padding(
      static_cast<std::size_t>(FitsDataPaddingBytes(std::int64_t{2} * mosaic.width * mosaic.height)), 0);
  written = written && WriteAllBytes(file, padding.data(), padding.size());
  const bool closed = close(file) == 0;
  if (written && closed) return true;
  unlink(name.c_str());
  return false;
}

}  // namespace

RawDecodesScope::RawDecodesScope(const std::string& besideName) {
  RunDecodings& run = Decodings();
  std::lock_guard<std::mutex> hold(run.lock);
  RemoveDecodings(&run);
  run.besideName = besideName;
  run.parentFolder = FolderOfName(besideName);
  run.scoped = true;
}

RawDecodesScope::~RawDecodesScope() {
  RunDecodings& run = Decodings();
  std::lock_guard<std::mutex> hold(run.lock);
  RemoveDecodings(&run);
  run.scoped = false;
  run.besideName.clear();
  run.parentFolder.clear();
}

FileError DecodedRawOf(const char* name, int file, std::int64_t length, DecodedRaw* decoded) {
  RawIdentity identity;
  if (!IdentityOf(file, &identity)) return FileError::NotBmpOrIma;
  RunDecodings& run = Decodings();
  std::lock_guard<std::mutex> hold(run.lock);
  // Outside a run nothing is kept from one opening to the next: a file
  // rewritten within the clock's tick would keep its identity. An image
  // still open on a removed mosaic reads on.
  if (!run.scoped) RemoveDecodings(&run);
  for (const Decoding& decoding : run.decodings) {
    if (SameIdentity(decoding.identity, identity)) {
      *decoded = decoding.decoded;
      return FileError::None;
    }
  }
  RawMosaic mosaic;
  const FileError error = DecodeRawFile(name, length, &mosaic);
  if (error != FileError::None) return error;
  // A folder that cannot be made beside the output is the output's failure:
  // it cannot be written there either.
  if (!MakeFolder(&run)) {
    decoded->mosaicName =
        run.scoped ? run.besideName : TemporaryParent() + "/" + FolderPrefix + std::to_string(getpid());
    return FileError::CannotWrite;
  }
  Decoding decoding;
  decoding.identity = identity;
  decoding.decoded.mosaicName = run.folder + "/" + std::to_string(run.made++) + ".fits";
  decoding.decoded.whiteLevel = mosaic.whiteLevel;
  decoding.decoded.capture = mosaic.capture;
  if (!WriteMosaic(mosaic, decoding.decoded.mosaicName)) {
    decoded->mosaicName = decoding.decoded.mosaicName;
    return FileError::CannotWrite;
  }
  run.decodings.push_back(decoding);
  *decoded = decoding.decoded;
  return FileError::None;
}
