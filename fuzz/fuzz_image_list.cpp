// The image-list reader against a plain split on the C locale's white space,
// which is what "%s" reads: every name once, of any length, any byte but
// white space (a NUL byte included) belonging to a name.
#include "fuzz_harness.h"
#include "image_lists.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct ListReading {
  const char* path = nullptr;
  std::vector<std::string> names;
};

void ReadWholeList(void* context) {
  ListReading* reading = static_cast<ListReading*>(context);
  std::FILE* list = OpenListOrEnd(reading->path);
  std::string name;
  while (ReadNextName(list, &name)) reading->names.push_back(name);
  std::fclose(list);
}

bool IsCLocaleSpace(std::uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::vector<std::string> ReferenceNames(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> names;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (IsCLocaleSpace(data[i])) {
      if (!current.empty()) names.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (!current.empty()) names.push_back(current);
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  InitializeFuzzHarness(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = FuzzPath("list.txt");
  WriteWholeFile(path, data, size);
  ListReading reading;
  reading.path = path.c_str();
  GuardedRun run;
  RunGuarded(ReadWholeList, &reading, &run);
  if (run.endedFatally || !run.output.empty()) FuzzFinding("reading a list ended the run", run.output);
  const std::vector<std::string> expected = ReferenceNames(data, size);
  if (reading.names != expected) {
    FuzzFinding("names differ from a white-space split",
                std::to_string(reading.names.size()) + " names instead of " + std::to_string(expected.size()));
  }
  return 0;
}
