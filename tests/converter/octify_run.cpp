/*
 * Runs the converter for the tests and builds what its results are compared with. Input images and
 * expected BMP files are made from the same kind of row-by-row plane lists, so a test can state
 * both sides alike. Folder snapshots are taken before and after a run and then compared. A
 * conversation starts the program on two pipes, alternates between waiting for output and typing,
 * then closes its input, drains its output and collects its status, in that order.
 */
#include "octify_run.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

RunResult RunOctify(const std::string& folder, const std::vector<std::string>& args,
                    const std::string& answers) {
  return RunProgram(OCTIFY_PATH, args, folder, answers);
}

std::string CompletedDialogue(const std::string& reportLine) {
  // Nothing is put between the parts, so reportLine must bring its own line end.
  return reportLine + FirstPrompt + SecondPrompt + "\n";
}

ImaPixels ImageOfPlanes(std::int32_t width, std::int32_t height, const PlaneSamples& plane0,
                        const PlaneSamples& plane1, const PlaneSamples& plane2) {
  const PlaneSamples* planes[3] = {&plane0, &plane1, &plane2};
  ImaPixels image = MakeImaPixels(width, height);
  for (int p = 0; p < 3; ++p) {
    // A list of the wrong length stops the test here instead of being read past its end or leaving
    // samples unused.
    if (planes[p]->size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
      throw std::invalid_argument("plane sample list of the wrong length");
    }
    for (std::int32_t y = 0; y < height; ++y) {
      for (std::int32_t x = 0; x < width; ++x) {
        // In a 3 x 2 image, x = 2 and y = 1 take entry 1 * 3 + 2 = 5, the last of the six.
        ImaSample(&image, p, x, y) = (*planes[p])[static_cast<std::size_t>(y * width + x)];
      }
    }
  }
  return image;
}

Bytes BmpOfPlanes(std::int32_t width, std::int32_t height, const PlaneBytes& plane0, const PlaneBytes& plane1,
                  const PlaneBytes& plane2) {
  const PlaneBytes* planes[3] = {&plane0, &plane1, &plane2};
  BmpPixels image = MakeBmpPixels(width, height);
  for (int p = 0; p < 3; ++p) {
    if (planes[p]->size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
      throw std::invalid_argument("plane byte list of the wrong length");
    }
    for (std::int32_t y = 0; y < height; ++y) {
      for (std::int32_t x = 0; x < width; ++x) {
        BmpSample(&image, p, x, y) = (*planes[p])[static_cast<std::size_t>(y * width + x)];
      }
    }
  }
  // The whole encoded file is returned, so a comparison covers more than the pixels.
  return EncodeBmp(image);
}

FolderSnapshot SnapshotFolder(const std::string& folder) {
  FolderSnapshot snapshot;
  snapshot.names = ListFolder(folder);
  for (const std::string& name : snapshot.names) {
    const std::string path = folder + "/" + name;
    // An entry is added even for a folder, which keeps names and contents matched by index.
    // Changes inside a subfolder are not seen.
    snapshot.contents.push_back(std::filesystem::is_regular_file(path) ? ReadFileBytes(path) : Bytes());
  }
  return snapshot;
}

bool SameSnapshot(const FolderSnapshot& a, const FolderSnapshot& b) {
  return a.names == b.names && a.contents == b.contents;
}

// Generous: a sanitizer build starts slowly on a loaded machine. It only
// bounds a hang when a prompt never comes.
constexpr int PromptWaitMilliseconds = 30000;

static bool EndsWith(const std::string& text, const std::string& tail) {
  // The length test comes first because the unsigned subtraction would wrap for a text shorter
  // than tail.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Reads standard output until it ends with shown; false on end of output or time-out.
static bool WaitForOutput(int outputFd, const std::string& shown, std::string* output) {
  // One deadline covers the whole wait, so a program that keeps printing other text cannot prolong
  // it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(PromptWaitMilliseconds);
  char buffer[4096];
  while (!EndsWith(*output, shown)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // This also keeps a negative time from poll, which would take it as no limit.
    if (left.count() <= 0) return false;
    pollfd descriptor = {outputFd, POLLIN, 0};
    if (poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = read(outputFd, buffer, sizeof buffer);
    if (n <= 0) return false;
    // The text is matched as a whole, so a prompt split over two reads is still recognised.
    output->append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

static void ReadToEnd(int fd, std::string* sink) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    sink->append(buffer, static_cast<std::size_t>(n));
  }
}

void RunConversation(const std::string& folder, const std::vector<std::string>& args,
                     const std::vector<Exchange>& exchanges, ConversationResult* result) {
  int inPipe[2], outPipe[2];
  if (pipe(inPipe) != 0 || pipe(outPipe) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    // The child must not keep the write end of its own input, or it would not see the end of input
    // when the parent closes its copy.
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1]}) close(fd);
    if (chdir(folder.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    std::string program = OCTIFY_PATH;
    argv.push_back(program.data());
    // execv wants pointers to writable characters; copies is complete before its strings are
    // pointed to, so they stay in place.
    std::vector<std::string> copies = args;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails. _exit leaves the test's exit handlers and buffered output,
    // duplicated by fork, alone.
    _exit(127);
  }
  close(inPipe[0]);
  // While the parent held this end open, ReadToEnd would not see the end of output.
  close(outPipe[1]);
  // Typing to a program that has already exited then makes write fail instead of ending the test
  // process. The setting outlasts this call.
  signal(SIGPIPE, SIG_IGN);

  result->everyPromptShown = true;
  result->run = RunResult();
  for (const Exchange& exchange : exchanges) {
    if (!WaitForOutput(outPipe[0], exchange.shown, &result->run.output)) {
      result->everyPromptShown = false;
      result->unseenPrompt = exchange.shown;
      break;
    }
    if (write(inPipe[1], exchange.typed.data(), exchange.typed.size()) < 0) break;
  }
  close(inPipe[1]);
  // A program that is stuck would otherwise keep ReadToEnd waiting. It has not been waited for
  // yet, so pid still belongs to it.
  if (!result->everyPromptShown) kill(pid, SIGKILL);
  // Drained before waitpid, since a program blocked on a full pipe would not exit.
  ReadToEnd(outPipe[0], &result->run.output);
  close(outPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result->run.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result->run.termSignal = WTERMSIG(status);
}

void ExpectSameFile(const Bytes& actual, const Bytes& expected) {
  // Not fatal, so for files of different lengths the common part is still searched for the first
  // difference.
  EXPECT_EQ(actual.size(), expected.size()) << "file lengths differ";
  const std::size_t common = std::min(actual.size(), expected.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (actual[i] != expected[i]) {
      ADD_FAILURE() << "first difference at byte " << i << ": " << int(actual[i]) << " instead of "
                    << int(expected[i]);
      return;
    }
  }
}
