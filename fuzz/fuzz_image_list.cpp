// The image-list reader against a plain split on the C locale's white space,
// which is what "%s" reads: every name once, of any length, any byte but
// white space (a NUL byte included) belonging to a name.
#include "fuzz_harness.h"
#include "image_lists.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<std::string> ReadWholeList(const std::string& path) {
  std::vector<std::string> names;
  std::FILE* list = nullptr;
  if (Failed(OpenList(path.c_str(), &list))) FuzzFinding("cannot open the list", path);
  std::string name;
  while (ReadNextName(list, &name)) names.push_back(name);
  std::fclose(list);
  return names;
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
  std::vector<std::string> names;
  const std::string output = RunWatched([&] { names = ReadWholeList(path); });
  if (!output.empty()) FuzzFinding("reading a list printed something", output);
  const std::vector<std::string> expected = ReferenceNames(data, size);
  if (names != expected) {
    FuzzFinding("names differ from a white-space split",
                std::to_string(names.size()) + " names instead of " + std::to_string(expected.size()));
  }
  return 0;
}
