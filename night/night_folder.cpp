#include "night_folder.h"

#include "file_handles.h"
#include "image_lists.h"
#include "stored_image.h"

#include <algorithm>
#include <filesystem>

namespace {

bool HoldsWhiteSpace(const std::string& name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return IsWhiteSpace(static_cast<unsigned char>(c)); });
}

bool IsReadableFrame(const std::string& name) {
  StoredImage image;
  if (Failed(OpenStoredImage(name.c_str(), &image))) return false;
  CloseStoredImage(&image);
  return true;
}

// The regular files of one subfolder, sorted by their names' bytes.
std::vector<std::string> FolderFrames(const char* folder, std::vector<std::string>* warnings) {
  std::vector<std::string> names;
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string leaf = entry.path().filename().string();
    if (leaf.empty() || leaf[0] == '.' || !entry.is_regular_file(error)) continue;
    names.push_back(std::string(folder) + "/" + leaf);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> frames;
  for (const std::string& name : names) {
    if (HoldsWhiteSpace(name)) {
      warnings->push_back(name + " laissé de côté : un nom avec des blancs ne peut pas figurer dans une liste");
    } else if (!IsReadableFrame(name)) {
      warnings->push_back(name + " laissé de côté : ce n'est pas une image BMP 24 bits, IMA, FITS ou brute "
                                 "d'appareil photo lisible");
    } else {
      frames.push_back(name);
    }
  }
  return frames;
}

}  // namespace

void ListNightFrames(NightFrames* frames) {
  frames->lights = FolderFrames("lights", &frames->warnings);
  frames->darks = FolderFrames("darks", &frames->warnings);
  frames->flats = FolderFrames("flats", &frames->warnings);
  frames->flatDarks = FolderFrames("flat-darks", &frames->warnings);
  frames->bias = FolderFrames("bias", &frames->warnings);
}

std::vector<std::string> AllFrames(const NightFrames& frames) {
  std::vector<std::string> all;
  for (const std::vector<std::string>* folder :
       {&frames.lights, &frames.darks, &frames.flats, &frames.flatDarks, &frames.bias}) {
    all.insert(all.end(), folder->begin(), folder->end());
  }
  return all;
}

bool AppendNameList(ReplacingFile* list, const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += name + "\n";
  return AppendToReplacingFile(list, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

bool ReadBackName(ReplacingFile* list, std::string* name) {
  if (!FlushReplacingFile(list)) return false;
  *name = list->temporaryName.empty() ? "/proc/self/fd/" + std::to_string(list->file) : list->temporaryName;
  return true;
}
