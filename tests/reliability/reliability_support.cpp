#include "reliability_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

std::string StackerPath() { return LUMSUM_PATH; }
std::string ConverterPath() { return OCTIFY_PATH; }
std::string AlignerPath() { return LUMALIGN_PATH; }
std::string FitsifyPath() { return FITSIFY_PATH; }
std::string NightPath() { return LUMNIGHT_PATH; }
std::string PlainStackerPath() { return LUMSUM_PLAIN_PATH; }
std::string PlainAlignerPath() { return LUMALIGN_PLAIN_PATH; }
bool ToolsAreSanitized() { return TOOLS_SANITIZED != 0; }
int SanitizerExitCode() { return SANITIZER_EXIT_CODE; }

// Files beyond this are the tests' sparse frames of many gigabytes: they are
// known by their length and modification time instead of their bytes.
constexpr std::uintmax_t LargestFileRead = 64 << 20;

FolderSnapshot SnapshotFolder(const std::string& root) {
  FolderSnapshot snapshot;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string relative = std::filesystem::relative(entry.path(), root).string();
    if (entry.is_directory()) {
      snapshot[relative] = "(folder)";
    } else if (entry.is_fifo() || entry.is_socket()) {
      snapshot[relative] = "(special file)";
    } else if (entry.is_regular_file() && entry.file_size() > LargestFileRead) {
      snapshot[relative] = "(" + std::to_string(entry.file_size()) + " bytes, modified " +
                           std::to_string(entry.last_write_time().time_since_epoch().count()) + ")";
    } else {
      const Bytes bytes = ReadFileBytes(entry.path().string());
      snapshot[relative] = std::string(bytes.begin(), bytes.end());
    }
  }
  return snapshot;
}

std::string SnapshotDifference(const FolderSnapshot& before, const FolderSnapshot& after) {
  std::string difference;
  for (const auto& [path, contents] : before) {
    const auto found = after.find(path);
    if (found == after.end()) {
      difference += "deleted: " + path + "\n";
    } else if (found->second != contents) {
      difference += "changed: " + path + "\n";
    }
  }
  for (const auto& [path, contents] : after) {
    if (before.find(path) == before.end()) difference += "created: " + path + "\n";
  }
  return difference;
}

void ForbidLargeAllocations(LargeAllocationsForbidden* saved) {
  const char* previous = std::getenv("ASAN_OPTIONS");
  saved->hadPrevious = previous != nullptr;
  saved->previous = previous != nullptr ? previous : "";
  std::string options = saved->previous;
  if (!options.empty()) options += ":";
  options += "max_allocation_size_mb=64:allocator_may_return_null=0";
  setenv("ASAN_OPTIONS", options.c_str(), 1);
}

void AllowLargeAllocations(const LargeAllocationsForbidden& saved) {
  if (saved.hadPrevious) {
    setenv("ASAN_OPTIONS", saved.previous.c_str(), 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
}

RunResult RunAfterShellPrelude(const std::string& shellPrelude, const std::string& program,
                               const std::vector<std::string>& args, const std::string& folder,
                               const std::string& standardInput) {
  std::vector<std::string> shellArgs = {"-c", shellPrelude + "\nexec \"$0\" \"$@\"", program};
  shellArgs.insert(shellArgs.end(), args.begin(), args.end());
  return RunProgram("/bin/sh", shellArgs, folder, standardInput);
}

pid_t StartInBackground(const std::string& program, const std::vector<std::string>& args,
                        const std::string& folder) {
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int nothing = open("/dev/null", O_RDWR);
    dup2(nothing, 0);
    dup2(nothing, 1);
    dup2(nothing, 2);
    if (chdir(folder.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

Bytes ReadLargeFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) throw std::runtime_error("cannot read " + path);
  Bytes bytes(static_cast<std::size_t>(std::filesystem::file_size(path)));
  const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
  bytes.resize(got);
  return bytes;
}

long long MachineMemoryBytes() {
  return static_cast<long long>(sysconf(_SC_PHYS_PAGES)) * static_cast<long long>(sysconf(_SC_PAGESIZE));
}
