/*
 * Gives fuzz targets a private folder for their files, a way to run code with its standard output
 * captured, and helpers that check messages and cut up inputs. InitializeFuzzHarness comes first,
 * since the folder and the capture file live in globals that the rest uses. A watched run then
 * notes the open handles, points descriptor 1 at the capture file, and afterwards restores it,
 * returns the text and compares the handles. Broken expectations, and failures to set up a run,
 * end in FuzzFinding, which aborts.
 */
#include "fuzz_harness.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

std::string privateFolder;
int captureHandle = -1;
// These two stay global because argv points into them after InitializeFuzzHarness returns.
std::vector<std::string> widenedArguments;
std::vector<char*> widenedArgumentPointers;

// The watched run under way.
std::vector<int> handlesBefore;
// A duplicate of the real descriptor 1 during a run, -1 otherwise.
int realOutput = -1;

// Registered with atexit, so it runs on a normal exit; abort skips it, and after a finding the
// folder stays.
void RemovePrivateFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(privateFolder, ignored);
}

void MakePrivateFolder() {
  const char* bases[] = {"/dev/shm", "/tmp"};
  for (const char* base : bases) {
    // mkdtemp overwrites the X's in place, which is why the pattern is copied into a writable
    // buffer ending in NUL.
    std::string pattern = std::string(base) + "/lumsum-fuzz-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) != nullptr) {
      privateFolder = buffer.data();
      std::atexit(RemovePrivateFolder);
      return;
    }
  }
  std::perror("mkdtemp");
  std::abort();
}

// During a run, standard output goes to an anonymous in-memory file that is
// emptied before the run and read back after it.
void MakeCaptureFile() {
  captureHandle = memfd_create("fuzz-stdout", MFD_CLOEXEC);
  if (captureHandle < 0) {
    std::perror("memfd_create");
    std::abort();
  }
}

std::vector<int> OpenHandles() {
  std::vector<int> handles;
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return handles;
  // Listing the folder opens a handle of its own, which would otherwise appear in the list.
  const int own = dirfd(folder);
  while (dirent* entry = readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) handles.push_back(fd);
  }
  closedir(folder);
  return handles;
}

bool WasOpenBefore(int fd) {
  for (int open : handlesBefore) {
    if (open == fd) return true;
  }
  return false;
}

void AddArtifactPrefixUnlessGiven(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp((*argv)[i], "-artifact_prefix=", 17) == 0) return;
  }
  const std::string start = std::filesystem::current_path().string();
  widenedArguments.assign(*argv, *argv + *argc);
  // Goes right after the program name. The closing slash matters, because libFuzzer puts the
  // prefix directly before the file name.
  widenedArguments.insert(widenedArguments.begin() + 1, "-artifact_prefix=" + start + "/");
  // Pointers are taken only once the list is complete, since an insertion can move the strings.
  // The null pointer closes argv and is not counted in argc.
  for (std::string& argument : widenedArguments) widenedArgumentPointers.push_back(argument.data());
  widenedArgumentPointers.push_back(nullptr);
  *argc = static_cast<int>(widenedArguments.size());
  *argv = widenedArgumentPointers.data();
}

// Nothing under test may wait on a terminal: a listed "/dev/stdin" reads nothing.
void DetachStandardInput() {
  const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nothing >= 0) {
    dup2(nothing, 0);
    close(nothing);
  }
}

// Each "%s" of the format stands for a name of one line; the texts between
// them are looked for in order.
bool MatchesFormat(const std::string& text, const char* format) {
  std::vector<std::string> pieces;
  const std::string whole = format;
  std::size_t start = 0;
  for (std::size_t hole = whole.find("%s"); hole != std::string::npos; hole = whole.find("%s", start)) {
    pieces.push_back(whole.substr(start, hole - start));
    start = hole + 2;
  }
  pieces.push_back(whole.substr(start));
  // Without a "%s" the text must equal the format exactly.
  if (pieces.size() == 1) return text == whole;
  const std::string& first = pieces.front();
  const std::string& last = pieces.back();
  // The length test keeps the first and last pieces from sharing characters: for "ab%sba" the text
  // "aba" has 3 characters, fewer than 4, and fails.
  if (text.size() < first.size() + last.size() || text.compare(0, first.size(), first) != 0 ||
      text.compare(text.size() - last.size(), last.size(), last) != 0) {
    return false;
  }
  const std::string names = text.substr(pieces.front().size(), text.size() - pieces.front().size() - last.size());
  std::size_t at = 0;
  // Taking the earliest place for each middle piece leaves the most text for those after it, so no
  // other choice needs trying.
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    at = names.find(pieces[i], at);
    if (at == std::string::npos) return false;
    at += pieces[i].size();
  }
  return names.find('\n') == std::string::npos;
}

}  // namespace

// libFuzzer reads its flags after this call, so the widened argument list takes effect.
void InitializeFuzzHarness(int* argc, char*** argv) {
  AddArtifactPrefixUnlessGiven(argc, argv);
  DetachStandardInput();
  MakePrivateFolder();
  MakeCaptureFile();
}

const std::string& FuzzFolder() { return privateFolder; }

std::string FuzzPath(const char* name) { return privateFolder + "/" + name; }

void WriteWholeFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  // O_TRUNC matters because targets reuse a path: a shorter input must not keep the tail of the
  // previous one.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) FuzzFinding("cannot create input file", path);
  std::size_t done = 0;
  // write may take only part of the data or be interrupted; the loop continues from where it
  // stopped.
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) FuzzFinding("cannot write input file", path);
    done += static_cast<std::size_t>(n);
  }
  close(fd);
}

std::vector<std::uint8_t> FileContents(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return bytes;
  std::uint8_t buffer[65536];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.insert(bytes.end(), buffer, buffer + got);
  std::fclose(file);
  return bytes;
}

void RemoveIfPresent(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// The fuzzer itself may open handles between runs (its symbolizer), so each
// run is compared with the moment it started.
void BeginWatchedRun() {
  // Listed before dup adds a handle; EndWatchedRun closes that one before listing again, so the
  // harness does not report itself.
  handlesBefore = OpenHandles();
  // Text still buffered from before the run belongs to the real output.
  std::fflush(stdout);
  // Truncating does not move the file position. Without the lseek, the next output would start at
  // the old offset, behind a gap of NUL bytes.
  if (ftruncate(captureHandle, 0) != 0 || lseek(captureHandle, 0, SEEK_SET) != 0) {
    FuzzFinding("cannot reset captured output", "");
  }
  realOutput = dup(1);
  if (realOutput < 0 || dup2(captureHandle, 1) < 0) FuzzFinding("cannot capture standard output", "");
}

std::string EndWatchedRun() {
  // Must come before descriptor 1 is restored, or the run's buffered output would escape the
  // capture.
  std::fflush(stdout);
  dup2(realOutput, 1);
  close(realOutput);
  realOutput = -1;
  // Descriptor 1 was a duplicate of captureHandle and shares its position, which now equals the
  // number of bytes printed.
  const off_t length = lseek(captureHandle, 0, SEEK_CUR);
  std::string text(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
  if (length > 0 && pread(captureHandle, text.data(), text.size(), 0) != length) {
    FuzzFinding("cannot read captured output", "");
  }
  for (int fd : OpenHandles()) {
    if (!WasOpenBefore(fd)) FuzzFinding("a file handle was left open by a run", text);
  }
  return text;
}

// Standard error is not captured, so the report is visible even when a finding comes up during a
// run.
void FuzzFinding(const char* reason, const std::string& detail) {
  std::fprintf(stderr, "\n*** fuzz finding: %s\n%s\n", reason, detail.c_str());
  std::fflush(stderr);
  std::abort();
}

// The message as the tools print it: a name from a list line holding a NUL
// is the file the tools open, the name up to that NUL.
std::string MessageFor(FileError error, const std::string& name, const std::string& otherName) {
  std::string message = FailureMessageFormat(error);
  std::size_t hole = message.find("%s");
  if (hole == std::string::npos) return message;
  const std::string shownName = name.c_str();
  const std::string shownOther = otherName.c_str();
  message.replace(hole, 2, shownName);
  // The search resumes after the inserted name, so a "%s" inside that name is not taken for the
  // second hole.
  hole = message.find("%s", hole + shownName.size());
  if (hole != std::string::npos) message.replace(hole, 2, shownOther);
  return message;
}

// The failure kinds follow None without a gap, and the table of messages has
// none beyond the last.
bool IsOneFailureMessage(const std::string& text) {
  // Ends at the first kind whose message is empty, so an unknown text returns false.
  for (int kind = static_cast<int>(FileError::None) + 1;; ++kind) {
    const char* format = FailureMessageFormat(static_cast<FileError>(kind));
    if (*format == '\0') return false;
    if (MatchesFormat(text, format)) return true;
  }
}

void CheckNoTemporaryFile() {
  // Looks at the folder's own entries, not into subfolders.
  for (const auto& entry : std::filesystem::directory_iterator(FuzzFolder())) {
    if (entry.path().filename().string().find(".ecriture.") != std::string::npos) {
      FuzzFinding("a temporary file was left behind", entry.path().string());
    }
  }
}

std::uint32_t TakeU32(const std::uint8_t* data, std::size_t size, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // Widened before the shift, so a high top byte does not reach a sign bit. With just 01 02
    // left, the result is 0x0201 = 513.
    const std::uint32_t byte = offset + i < size ? data[offset + i] : 0;
    value |= byte << (8 * i);
  }
  return value;
}

std::vector<std::string> SplitInputParts(const std::uint8_t* data, std::size_t size, std::size_t count) {
  // The marker includes both line ends, so neither lands in a part: "a\n@@\nb" with count 3 gives
  // "a", "b" and an empty part.
  const std::string marker = "\n@@\n";
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (parts.size() + 1 < count) {
    const std::size_t end = input.find(marker, start);
    if (end == std::string::npos) break;
    parts.push_back(input.substr(start, end - start));
    start = end + marker.size();
  }
  parts.push_back(input.substr(start));
  parts.resize(count);
  return parts;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  // The added space ends the last word, so no extra step is needed after the loop.
  for (char c : text + " ") {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  return words;
}
