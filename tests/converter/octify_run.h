// Helpers for running the built octify on files made in a temporary folder:
// images given as per-plane sample lists, the texts of its dialogue, and a run
// that answers each prompt only once it has been shown.
#pragma once

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

inline constexpr const char* UsageText = "octify [image_Entree.ima] [ bmp_sortie.bmp]\n\n";
inline constexpr const char* FirstPrompt = "Conversion: Valeur min :";
inline constexpr const char* SecondPrompt = "\n            Valeur max :";
inline constexpr const char* InvalidValue = "Valeur invalide\n";
inline constexpr int CompletedStatus = 1;
inline constexpr int FatalStatus = 255;

RunResult RunOctify(const std::string& folder, const std::vector<std::string>& args,
                    const std::string& answers = "");

// Standard output of a run that read both answers.
std::string CompletedDialogue(const std::string& reportLine);

// Samples of one plane listed row by row from the top row (y = 0), each row
// from x = 0; every list holds width * height values.
using PlaneSamples = std::vector<float>;
ImaPixels ImageOfPlanes(std::int32_t width, std::int32_t height, const PlaneSamples& plane0,
                        const PlaneSamples& plane1, const PlaneSamples& plane2);

using PlaneBytes = std::vector<std::uint8_t>;
Bytes BmpOfPlanes(std::int32_t width, std::int32_t height, const PlaneBytes& plane0, const PlaneBytes& plane1,
                  const PlaneBytes& plane2);

// A folder's files and their bytes, to show that a run left everything alone.
struct FolderSnapshot {
  std::vector<std::string> names;
  std::vector<Bytes> contents;  // empty for anything that is not a regular file
};
FolderSnapshot SnapshotFolder(const std::string& folder);
bool SameSnapshot(const FolderSnapshot& a, const FolderSnapshot& b);

// One step of a conversation: wait until standard output ends with shown,
// then type typed.
struct Exchange {
  std::string shown;
  std::string typed;
};

struct ConversationResult {
  bool everyPromptShown = false;  // false when one did not appear in time
  std::string unseenPrompt;       // the first prompt that did not appear
  RunResult run;
};

// Runs octify with standard input open, answering as the exchanges say; after
// the last one standard input is closed and the run is waited for.
void RunConversation(const std::string& folder, const std::vector<std::string>& args,
                     const std::vector<Exchange>& exchanges, ConversationResult* result);

// A fresh temporary folder for the lifetime of one case.
struct ScratchFolder {
  std::string path = MakeTempDir();
  ScratchFolder() = default;
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() { RemoveTree(path); }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Byte-for-byte comparison that names the first differing offset and the
// bytes there, rather than printing two long byte lists.
void ExpectSameFile(const Bytes& actual, const Bytes& expected);
