#include "image_lists.h"

#include "file_handles.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <utility>

#include <unistd.h>

bool IsWhiteSpace(int character) {
  return character == ' ' || character == '\t' || character == '\n' || character == '\v' ||
         character == '\f' || character == '\r';
}

namespace {

// The text of each list that came through a pipe ("lumsum <(ls *.fits) ..."),
// by name: a pipe reads once, and a run reads its lists several times.
std::map<std::string, std::string>& PipedListTexts() {
  static std::map<std::string, std::string> texts;
  return texts;
}

// The pipe read to its end (at once for a FIFO that nobody writes), then closed.
bool ReadPipeWhole(int file, std::string* text) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(file, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      CloseFile(file);
      return true;
    }
    text->append(buffer, static_cast<std::size_t>(n));
  }
  CloseFile(file);
  return false;
}

// A stream over a piped list's text, read from the pipe the first time.
std::FILE* OpenPipedList(const char* name, int file) {
  std::map<std::string, std::string>& texts = PipedListTexts();
  auto kept = texts.find(name);
  if (kept != texts.end()) {
    CloseFile(file);
  } else {
    std::string text;
    if (!ReadPipeWhole(file, &text)) return nullptr;
    kept = texts.emplace(name, std::move(text)).first;
  }
  return fmemopen(kept->second.data(), kept->second.size(), "r");
}

}  // namespace

// Never waits in open(): a FIFO opens at once.
Failure OpenList(const char* name, std::FILE** list) {
  int file = -1;
  OpenedKind kind = OpenedKind::Other;
  *list = nullptr;
  if (OpenWithoutWaiting(name, &file, &kind) == FileError::None) {
    *list = kind == OpenedKind::Pipe ? OpenPipedList(name, file) : fdopen(file, "r");
    if (*list == nullptr && kind != OpenedKind::Pipe) CloseFile(file);
  }
  return *list == nullptr ? FailureOf(FileError::NotFound, name) : Failure{};
}

Failure OpenImageList(const char* name, std::FILE** list) {
  const Failure failure = OpenList(name, list);
  if (Failed(failure)) return failure;
  const char mark[] = "\xEF\xBB\xBF";
  char start[3] = {};
  const std::size_t got = std::fread(start, 1, sizeof start, *list);
  if (got != sizeof start || std::memcmp(start, mark, sizeof start) != 0) std::rewind(*list);
  return Failure{};
}

// A folder opens as a stream on this system but cannot be read: it is refused
// like a missing list instead of being taken for an empty one.
static bool ListOpens(const char* name) {
  std::FILE* list = nullptr;
  if (Failed(OpenList(name, &list))) return false;
  std::fgetc(list);
  const bool readable = std::ferror(list) == 0;
  std::fclose(list);
  return readable;
}

bool ListsCanBeRead(const char* const* arguments, int first, int last) {
  bool readable = true;
  for (int list = first; list <= last; ++list) {
    if (!ListOpens(arguments[list])) {
      std::printf("%s: fichier introuvable\n", arguments[list]);
      readable = false;
    }
  }
  return readable;
}

bool ReadNextName(std::FILE* list, std::string* name) {
  int character = std::getc(list);
  while (character != EOF && IsWhiteSpace(character)) character = std::getc(list);
  if (character == EOF) return false;
  name->clear();
  while (character != EOF && !IsWhiteSpace(character)) {
    name->push_back(static_cast<char>(character));
    character = std::getc(list);
  }
  if (character != EOF) std::ungetc(character, list);
  return true;
}

// Text that is not a number ends the list for good, whichever value of a pair
// it cuts: a failed conversion may have eaten part of it ("i" of "i0.25", a
// sign), so what follows is never read. A pair whose dy fails is still an
// entry, with the previous dy, and the last one.
bool ReadNextShiftPair(std::FILE* list, ShiftListReading* reading) {
  if (reading->ended) return false;
  float value = 0.0f;
  long start = std::ftell(list);
  if (std::fscanf(list, "%f", &value) != 1) {
    reading->ended = true;
    reading->endOffset = start;
    return false;
  }
  reading->dx = value;
  for (float* next : {&reading->dy, &reading->angle}) {
    if (next == &reading->angle && !reading->rotations) break;
    start = std::ftell(list);
    if (std::fscanf(list, "%f", &value) != 1) {
      reading->ended = true;
      reading->endOffset = start;
      break;
    }
    *next = value;
  }
  return true;
}

void FindShiftListShape(std::FILE* list, ShiftListShape* shape) {
  *shape = ShiftListShape{};
  if (std::fseek(list, 0, SEEK_SET) != 0) return;
  std::int64_t line = 0;
  bool triples = true;
  bool numbers = false;
  std::string text;
  for (int character = 0; character != EOF;) {
    text.clear();
    for (character = std::getc(list); character != EOF && character != '\n'; character = std::getc(list)) {
      text.push_back(static_cast<char>(character));
    }
    ++line;
    const char* next = text.c_str();
    int count = 0;
    float value = 0.0f;
    int used = 0;
    while (std::sscanf(next, "%f%n", &value, &used) == 1) {
      ++count;
      next += used;
    }
    if (count > 0) numbers = true;
    if (count == 2 && shape->firstPairLine == 0) shape->firstPairLine = line;
    if (count > 0 && count != 3) triples = false;
    while (IsWhiteSpace(static_cast<unsigned char>(*next))) ++next;
    if (*next != '\0') break;  // the readable part of the list ends here
  }
  shape->allTriples = numbers && triples;
}

// Characters of a line shown in a warning, at most.
constexpr std::size_t ShownLineLimit = 40;

static bool IsDigit(int character) { return character >= '0' && character <= '9'; }

// Control bytes as '?' (a tab as a blank); cut after ShownLineLimit bytes,
// never inside a UTF-8 sequence.
static std::string TextForDisplay(const std::string& text) {
  std::string shown;
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (shown.size() >= ShownLineLimit && (byte & 0xC0) != 0x80) {
      shown += "...";
      break;
    }
    shown.push_back(byte == '\t' ? ' ' : (byte < 0x20 || byte == 0x7F ? '?' : c));
  }
  return shown;
}

void FindShiftListEnd(std::FILE* list, const ShiftListReading& reading, ShiftListEnd* end) {
  *end = ShiftListEnd{};
  if (reading.endOffset < 0 || std::fseek(list, 0, SEEK_SET) != 0) return;
  std::int64_t line = 1;
  std::string lineText;
  int previous = EOF;
  int character = std::getc(list);
  // The failed conversion began at endOffset; it skipped white space first.
  for (long offset = 0; character != EOF && (offset < reading.endOffset || IsWhiteSpace(character)); ++offset) {
    lineText.push_back(static_cast<char>(character));
    if (character == '\n') {
      ++line;
      lineText.clear();
    }
    previous = character;
    character = std::getc(list);
  }
  if (character == EOF) return;
  const std::size_t stop = lineText.size();
  // The byte that stopped the reading is kept however long the line before
  // it: it is no white space, so the line's end is cut down to it at most.
  lineText.push_back(static_cast<char>(character));
  character = std::getc(list);
  while (character != EOF && character != '\n' && lineText.size() < 4 * ShownLineLimit) {
    lineText.push_back(static_cast<char>(character));
    character = std::getc(list);
  }
  while (IsWhiteSpace(static_cast<unsigned char>(lineText.back()))) lineText.pop_back();
  end->early = true;
  end->line = line;
  end->byteOrderMark = line == 1 && stop == 0 && lineText.compare(0, 3, "\xEF\xBB\xBF") == 0;
  end->decimalComma = IsDigit(previous) && lineText[stop] == ',' && stop + 1 < lineText.size() &&
                      IsDigit(static_cast<unsigned char>(lineText[stop + 1]));
  std::size_t firstShown = 0;
  while (firstShown < lineText.size() && IsWhiteSpace(static_cast<unsigned char>(lineText[firstShown]))) ++firstShown;
  end->lineText = TextForDisplay(lineText.substr(firstShown));
  end->stopText = TextForDisplay(lineText.substr(stop));
}

bool ShiftValueIsValid(float value) {
  if (!std::isfinite(value)) return false;
  const double whole = std::floor(static_cast<double>(value));
  return whole >= static_cast<double>(std::numeric_limits<std::int32_t>::min()) &&
         whole <= static_cast<double>(std::numeric_limits<std::int32_t>::max());
}

bool ShiftIsValid(float dx, float dy) { return ShiftValueIsValid(dx) && ShiftValueIsValid(dy); }

bool AngleIsValid(float angle) { return std::isfinite(angle); }

// The remainder is formed in float: the floor of a float is itself exactly a
// float, and for every valid value this equals the double difference rounded.
static void SplitShiftValue(float value, std::int32_t* whole, float* fraction) {
  if (!ShiftValueIsValid(value)) {
    *whole = 0;
    *fraction = 0.0f;
    return;
  }
  *whole = static_cast<std::int32_t>(std::floor(static_cast<double>(value)));
  *fraction = value - static_cast<float>(*whole);
}

void DeriveImageShift(float dx, float dy, ImageShift* shift) {
  shift->dx = dx;
  shift->dy = dy;
  SplitShiftValue(dx, &shift->wholeShiftX, &shift->fractionX);
  SplitShiftValue(dy, &shift->wholeShiftY, &shift->fractionY);
}

Failure NextLockStepShift(std::FILE* shiftList, const char* shiftListName, ShiftListReading* reading,
                          ImageShift* shift) {
  ReadNextShiftPair(shiftList, reading);
  if (!ShiftIsValid(reading->dx, reading->dy) || !AngleIsValid(reading->angle)) {
    return FailureOf(FileError::InvalidShift, shiftListName);
  }
  DeriveImageShift(reading->dx, reading->dy, shift);
  shift->angle = reading->angle;
  return Failure{};
}

std::int64_t CountListedNames(const char* listName) {
  std::FILE* list = nullptr;
  if (Failed(OpenList(listName, &list))) return 0;
  std::int64_t count = 0;
  std::string name;
  while (ReadNextName(list, &name)) ++count;
  std::fclose(list);
  return count;
}
