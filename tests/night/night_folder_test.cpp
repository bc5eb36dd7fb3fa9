// The night folder's subfolders told by their names: every name recognised,
// in any letter case, and names close to them that are not.
#include "night_folder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Passes each name in a table to KindOfFolder and compares the kind it returns. Singular and
// plural both count, and flat-darks may come with either word first, joined, hyphenated or, with
// flat first, underscored. One extra letter, a space, a leading dot, a trailing slash or an empty
// name gives Unknown.
TEST(NightFolderKinds, EveryNameIsKnownInAnyCaseAndNoNearOne) {
  // The dotless ı in "Lıghts" is a separate letter, so folding case must not turn it into an i.
  const struct {
    const char* name;
    FolderKind kind;
  } cases[] = {
      {"lights", FolderKind::Lights},        {"Light", FolderKind::Lights},         {"LIGHTS", FolderKind::Lights},
      {"darks", FolderKind::Darks},          {"Dark", FolderKind::Darks},           {"DARKS", FolderKind::Darks},
      {"flats", FolderKind::Flats},          {"Flat", FolderKind::Flats},           {"FLATS", FolderKind::Flats},
      {"flat-darks", FolderKind::FlatDarks}, {"Flat-Dark", FolderKind::FlatDarks},  {"FlatDarks", FolderKind::FlatDarks},
      {"flatdark", FolderKind::FlatDarks},   {"Flat_Darks", FolderKind::FlatDarks}, {"flat_dark", FolderKind::FlatDarks},
      {"DarkFlats", FolderKind::FlatDarks},  {"darkflat", FolderKind::FlatDarks},   {"Dark-Flats", FolderKind::FlatDarks},
      {"dark-flat", FolderKind::FlatDarks},  {"Darks-Flat", FolderKind::FlatDarks}, {"bias", FolderKind::Bias},
      {"Biases", FolderKind::Bias},          {"OFFSET", FolderKind::Bias},          {"Offsets", FolderKind::Bias},
      {"resultat", FolderKind::Unknown},     {"lightss", FolderKind::Unknown},      {"flat darks", FolderKind::Unknown},
      {"darks_flat", FolderKind::Unknown},   {"biass", FolderKind::Unknown},        {"", FolderKind::Unknown},
      {".lights", FolderKind::Unknown},      {"lights/", FolderKind::Unknown},      {"Lıghts", FolderKind::Unknown},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed name tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(KindOfFolder(c.name), c.kind) << c.name;
}

}  // namespace
