/*
 * Helpers for testing command-line tools: they make temporary folders, build image files byte by
 * byte in memory, run a program and pick apart what it printed. Pixels sit in one flat array
 * addressed through SampleIndex, with planes in blue, green, red order, and the encoders turn that
 * array into IMA, BMP or FITS bytes ready for WriteFileBytes. GenerateNight, StrictJsonFault and
 * RunOnPretendedMemory all go through RunProgram, which captures both output streams and how the
 * child ended. Failing to make a folder, file or pipe throws, while a failing child comes back as
 * data for the caller to check.
 */
#include "test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

std::string MakeTempDir() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/lumsum-test-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy of the
  // pattern.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return std::string(buffer.data());
}

void RemoveTree(const std::string& path) {
  // Errors are dropped so that cleaning up cannot fail a test. Owner rights are added first
  // because a folder left read-only would refuse the removal of its entries; only the top folder
  // gets them.
  std::error_code ignored;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path, ignored);
}

void WriteFileBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open also leaves the stream in a failed state, so this one check after the write
  // covers it too.
  if (!out) throw std::runtime_error("cannot write " + path);
}

void WriteFileText(const std::string& path, const std::string& text) {
  WriteFileBytes(path, Bytes(text.begin(), text.end()));
}

Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool FileExists(const std::string& path) {
  std::error_code ignored;
  // symlink_status does not follow links, so a dangling symbolic link counts as existing.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

std::vector<std::string> ListFolder(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    names.push_back(entry.path().filename().string());
  }
  // The directory iterator gives entries in no particular order; sorting lets tests compare
  // against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// A final newline adds no empty line, but empty lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string FileText(const std::string& path) {
  const Bytes bytes = ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

void AppendU16(Bytes* out, std::uint16_t value) {
  out->push_back(static_cast<std::uint8_t>(value & 0xFF));
  out->push_back(static_cast<std::uint8_t>(value >> 8));
}

// Low byte first, whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void AppendU32(Bytes* out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<std::uint8_t>(value >> shift));
}

void AppendI32(Bytes* out, std::int32_t value) { AppendU32(out, static_cast<std::uint32_t>(value)); }

void AppendF32(Bytes* out, float value) {
  std::uint32_t bits;
  // Copies the bit pattern rather than converting the number: 1.0f becomes 0x3F800000, hence 00 00
  // 80 3F in the output.
  std::memcpy(&bits, &value, sizeof bits);
  AppendU32(out, bits);
}

std::uint32_t U32At(const Bytes& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  // Starts at the highest byte and shifts down to the lowest, undoing AppendU32. at() throws when
  // fewer than four bytes remain at the offset.
  for (int i = 3; i >= 0; --i) value = (value << 8) | bytes.at(offset + static_cast<std::size_t>(i));
  return value;
}

std::int32_t I32At(const Bytes& bytes, std::size_t offset) {
  return static_cast<std::int32_t>(U32At(bytes, offset));
}

float F32At(const Bytes& bytes, std::size_t offset) {
  std::uint32_t bits = U32At(bytes, offset);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Samples go plane by plane, then column by column, with y running fastest. For width 4 and height
// 3, plane 1, x 2, y 1 is (1*4 + 2)*3 + 1 = 19. Coordinates must lie inside the image: y equal to
// height would name the top of the next column.
static std::size_t SampleIndex(std::int32_t width, std::int32_t height, int plane, std::int32_t x,
                               std::int32_t y) {
  return (static_cast<std::size_t>(plane) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) *
             static_cast<std::size_t>(height) +
         static_cast<std::size_t>(y);
}

ImaPixels MakeImaPixels(std::int32_t width, std::int32_t height) {
  ImaPixels image;
  image.width = width;
  image.height = height;
  // Each factor is widened before multiplying, so the product is not computed in 32 bits.
  image.samples.assign(3 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0.0f);
  return image;
}

float& ImaSample(ImaPixels* image, int plane, std::int32_t x, std::int32_t y) {
  return image->samples.at(SampleIndex(image->width, image->height, plane, x, y));
}

// An 11-byte header (three letters, width, height) is followed by little-endian floats, the three
// planes interleaved per pixel and the bottom row first. A 2 by 1 image takes 11 + 2*3*4 = 35
// bytes.
Bytes EncodeIma(const ImaPixels& image) {
  Bytes out = {'I', 'M', 'A'};
  AppendI32(&out, image.width);
  AppendI32(&out, image.height);
  for (std::int32_t y = image.height - 1; y >= 0; --y) {
    for (std::int32_t x = 0; x < image.width; ++x) {
      for (int p = 0; p < 3; ++p) {
        AppendF32(&out, image.samples[SampleIndex(image.width, image.height, p, x, y)]);
      }
    }
  }
  return out;
}

// The pattern lists a 2 by 2 tile row by row and repeats over the image. With "RGGB", x 3 and y 2
// give index 0*2 + 1 = 1, a G, so plane 1. Any letter other than R or G means plane 0.
int MosaicPlaneAt(const std::string& pattern, std::int32_t x, std::int32_t y) {
  const char colour = pattern.at(static_cast<std::size_t>((y % 2) * 2 + x % 2));
  return colour == 'R' ? 2 : colour == 'G' ? 1 : 0;
}

static void AppendFitsCard(Bytes* out, const std::string& text) {
  std::string card = text;
  // A FITS header card is exactly 80 characters: shorter text gets trailing spaces, longer text is
  // cut.
  card.resize(80, ' ');
  out->insert(out->end(), card.begin(), card.end());
}

static void AppendBigEndianF32(Bytes* out, float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  // FITS stores numbers high byte first, the reverse of AppendF32.
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<std::uint8_t>(bits >> shift));
}

// Counts from the start of the file, so the data is padded correctly only because the header was
// padded to a whole block before it. A size already on a block boundary gets nothing.
static void PadFitsBlock(Bytes* out, std::uint8_t fill) {
  while (out->size() % 2880 != 0) out->push_back(fill);
}

Bytes EncodeFitsMosaic(const ImaPixels& image, const std::string& pattern) {
  Bytes out;
  AppendFitsCard(&out, "SIMPLE  =                    T");
  AppendFitsCard(&out, "BITPIX  =                  -32");
  AppendFitsCard(&out, "NAXIS   =                    2");
  AppendFitsCard(&out, "NAXIS1  = " + std::to_string(image.width));
  AppendFitsCard(&out, "NAXIS2  = " + std::to_string(image.height));
  AppendFitsCard(&out, "BAYERPAT= '" + pattern + "'");
  AppendFitsCard(&out, "ROWORDER= 'TOP-DOWN'");
  AppendFitsCard(&out, "END");
  PadFitsBlock(&out, ' ');
  for (std::int32_t y = 0; y < image.height; ++y) {
    for (std::int32_t x = 0; x < image.width; ++x) {
      // Each pixel keeps only the plane its mosaic colour selects. Rows go out from y 0, in
      // agreement with the ROWORDER card.
      AppendBigEndianF32(&out, image.samples[SampleIndex(image.width, image.height, MosaicPlaneAt(pattern, x, y), x, y)]);
    }
  }
  PadFitsBlock(&out, 0);
  return out;
}

BmpPixels MakeBmpPixels(std::int32_t width, std::int32_t height) {
  BmpPixels image;
  image.width = width;
  image.height = height;
  image.samples.assign(3 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
  return image;
}

std::uint8_t& BmpSample(BmpPixels* image, int plane, std::int32_t x, std::int32_t y) {
  return image->samples.at(SampleIndex(image->width, image->height, plane, x, y));
}

Bytes EncodeBmp(const BmpPixels& image) {
  // BMP rows must fill a multiple of 4 bytes, and 3*width + width % 4 always does: width 5 gives
  // 15 + 1 = 16.
  const std::uint32_t padding = static_cast<std::uint32_t>(image.width) % 4;
  const std::uint32_t stride = 3 * static_cast<std::uint32_t>(image.width) + padding;
  const std::uint32_t imageSize = stride * static_cast<std::uint32_t>(image.height);
  Bytes out = {'B', 'M'};
  // The pixels start after 54 bytes: a 14-byte file header and the 40-byte info header.
  AppendU32(&out, 54 + imageSize);
  AppendU16(&out, 0);
  AppendU16(&out, 0);
  AppendU32(&out, 54);
  AppendU32(&out, 40);
  AppendI32(&out, image.width);
  // A positive height tells readers that the rows are stored bottom up, which the loop below must
  // match.
  AppendI32(&out, image.height);
  AppendU16(&out, 1);
  AppendU16(&out, 24);
  AppendU32(&out, 0);
  AppendU32(&out, imageSize);
  AppendI32(&out, 4724);
  AppendI32(&out, 4724);
  AppendU32(&out, 0);
  AppendU32(&out, 0);
  for (std::int32_t y = image.height - 1; y >= 0; --y) {
    for (std::int32_t x = 0; x < image.width; ++x) {
      for (int p = 0; p < 3; ++p) out.push_back(image.samples[SampleIndex(image.width, image.height, p, x, y)]);
    }
    for (std::uint32_t i = 0; i < padding; ++i) out.push_back(0);
  }
  return out;
}

// write may accept only part of the data, hence the loop. RunProgram ignores SIGPIPE beforehand,
// so a closed pipe shows up here as a failed write instead of killing the test process.
static void WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return;  // the child closed its input early; that is its business
    done += static_cast<std::size_t>(n);
  }
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& folder, const std::string& standardInput) {
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe(inPipe) != 0 || pipe(outPipe) != 0 || pipe(errPipe) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // The duplicates on 0, 1 and 2 are enough. If the child kept its copy of the input pipe's
    // write end, it would never see the end of its own input.
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
    // The folder is entered before execv, so a relative program path is resolved from there. _exit
    // skips the exit handlers and buffered output copied from the test process; status 127 reports
    // a failed start.
    if (chdir(folder.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // The parent drops the child's ends; otherwise its own open write ends would keep the reads
  // below from ever reaching end of file.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  signal(SIGPIPE, SIG_IGN);
  WriteAll(inPipe[1], standardInput);
  // Closing the write end is what gives the child end of input.
  close(inPipe[1]);

  RunResult result;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.output, &result.errors};
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    // Both streams are watched together, so a child filling one pipe is not left blocked while the
    // parent waits on the other.
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished stream drops out while the other goes on.
        fds[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Only one of the two fields is set, the other keeping its initial value: a child killed by a
  // signal has no exit status.
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
  return result;
}

namespace {

// Moves a generated night's frames into the subfolders of a night folder.
void LayOutNight(const std::string& generated, const std::string& night) {
  const std::pair<const char*, const char*> moves[] = {
      {"light_", "lights"}, {"darkflat_", "flat-darks"}, {"dark_", "darks"}, {"flat_", "flats"}, {"bias_", "bias"}};
  for (const auto& entry : std::filesystem::directory_iterator(generated)) {
    const std::string leaf = entry.path().filename().string();
    for (const auto& [prefix, folder] : moves) {
      // A match at position 0 is a starts-with test. "darkflat_1" does not start with "dark_", so
      // the order of the table does not matter. Files with no listed prefix stay where they are.
      if (leaf.rfind(prefix, 0) != 0) continue;
      std::filesystem::create_directories(night + "/" + folder);
      // rename cannot cross file systems, so the night folder must be on the same one as the
      // generated frames.
      std::filesystem::rename(entry.path(), night + "/" + folder + "/" + leaf);
      break;
    }
  }
}

}  // namespace

RunResult GenerateNight(const std::string& skygen, const std::string& root, const std::vector<std::string>& recipe,
                        const std::string& night) {
  std::vector<std::string> arguments = {"--out", root + "/gen"};
  arguments.insert(arguments.end(), recipe.begin(), recipe.end());
  const RunResult made = RunProgram(skygen, arguments, root);
  // Frames are moved only after a successful run; callers must check exitStatus before relying on
  // the night folder.
  if (made.exitStatus == 0) LayOutNight(root + "/gen", night);
  return made;
}

// True for empty text. Otherwise each line must start with the warning prefix, carry some text
// after it and end in a newline, so "attention : x" without its newline fails.
bool OnlyWarnings(const std::string& errors) {
  const std::string start = "attention : ";
  for (std::size_t line = 0; line < errors.size();) {
    const std::size_t end = errors.find('\n', line);
    if (end == std::string::npos || errors.compare(line, start.size(), start) != 0 || end == line + start.size()) {
      return false;
    }
    line = end + 1;
  }
  return true;
}

// Drops the first line only when it is the suggested background line; other text comes back
// unchanged.
std::string WithoutSuggestedLevels(const std::string& errors) {
  const std::string opening = "fond (médiane des plans) : ";
  if (errors.rfind(opening, 0) != 0) return errors;
  const std::size_t end = errors.find('\n');
  return end == std::string::npos ? "" : errors.substr(end + 1);
}

std::string ErrorsAfterMessage(const std::string& message) {
  const std::string unknownKind = " n'est pas un fichier BMP ou IMA\n";
  // The size test comes first because the subtraction below is unsigned and would wrap on a
  // shorter message. A message with no file name before the suffix also gives "".
  if (message.size() <= unknownKind.size() ||
      message.compare(message.size() - unknownKind.size(), unknownKind.size(), unknownKind) != 0) {
    return "";
  }
  return "attention : " + message.substr(0, message.size() - unknownKind.size()) +
         " n'est pas non plus une image FITS, que les outils lisent aussi\n";
}

// Returns "" for valid JSON, otherwise the reason. Python's parser accepts NaN and Infinity by
// default, so parse_constant is made to raise on them; decoding explicitly also rejects bytes that
// are not UTF-8.
std::string StrictJsonFault(const std::string& path) {
  const std::string check =
      "import json, sys\n"
      "def refuse(constant):\n"
      "    raise ValueError('not a JSON number: ' + constant)\n"
      "text = open(sys.argv[1], 'rb').read().decode('utf-8')\n"
      "json.loads(text, parse_constant=refuse)\n";
  const RunResult run = RunProgram("/usr/bin/python3", {"-c", check, path}, ".");
  if (run.exitStatus == 0 && run.errors.empty()) return "";
  return run.errors.empty() ? "python3 ended with status " + std::to_string(run.exitStatus) : run.errors;
}

RunResult RunOnPretendedMemory(std::int64_t memoryBytes, const std::string& program,
                               const std::vector<std::string>& args, const std::string& folder) {
  // A sanitized tool's runtime would refuse a library preloaded before it.
  const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
  std::string options = sanitizerOptions != nullptr ? std::string(sanitizerOptions) + ":" : std::string();
  options += "verify_asan_link_order=0";
  // env sets these variables for the launched program alone, leaving the test process's
  // environment as it was. The preloaded sysconf divides the byte count by the page size:
  // 8589934592 bytes with 4096-byte pages answers 2097152 pages.
  std::vector<std::string> envArgs = {std::string("LD_PRELOAD=") + PRETENDED_MEMORY_PATH,
                                      "PRETENDED_MEMORY_BYTES=" + std::to_string(memoryBytes),
                                      "ASAN_OPTIONS=" + options, program};
  envArgs.insert(envArgs.end(), args.begin(), args.end());
  return RunProgram("/usr/bin/env", envArgs, folder);
}
