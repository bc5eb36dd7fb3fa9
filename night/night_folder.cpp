#include "night_folder.h"

#include "file_handles.h"
#include "image_lists.h"
#include "stored_image.h"

#include <algorithm>
#include <filesystem>
#include <iterator>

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

struct FolderName {
  const char* name;  // in lower case
  FolderKind kind;
};

const FolderName FolderNames[] = {
    {"light", FolderKind::Lights},          {"lights", FolderKind::Lights},
    {"dark", FolderKind::Darks},            {"darks", FolderKind::Darks},
    {"flat", FolderKind::Flats},            {"flats", FolderKind::Flats},
    {"flat-darks", FolderKind::FlatDarks},  {"flat-dark", FolderKind::FlatDarks},
    {"flatdarks", FolderKind::FlatDarks},   {"flatdark", FolderKind::FlatDarks},
    {"flat_darks", FolderKind::FlatDarks},  {"flat_dark", FolderKind::FlatDarks},
    {"darkflats", FolderKind::FlatDarks},   {"darkflat", FolderKind::FlatDarks},
    {"dark-flats", FolderKind::FlatDarks},  {"dark-flat", FolderKind::FlatDarks},
    {"darks-flat", FolderKind::FlatDarks},  {"bias", FolderKind::Bias},
    {"biases", FolderKind::Bias},           {"offset", FolderKind::Bias},
    {"offsets", FolderKind::Bias},
};

// The subfolder that earlier runs wrote their results into by default.
constexpr const char* DefaultResultLeaf = "resultat";

std::string LowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The folder's subfolders (links to folders included), sorted by their names' bytes.
std::vector<std::string> SubfolderLeaves(const std::filesystem::path& folder) {
  std::vector<std::string> leaves;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.is_directory(error)) leaves.push_back(entry.path().filename().string());
  }
  std::sort(leaves.begin(), leaves.end());
  return leaves;
}

// Whether the working folder's subfolder leaf is the result folder or holds it.
bool HoldsResults(const std::string& leaf, const std::string& outputFolder) {
  std::error_code error;
  const std::string folder = std::filesystem::weakly_canonical(leaf, error).string();
  if (error) return false;
  const std::string out = std::filesystem::weakly_canonical(outputFolder, error).string();
  if (error) return false;
  return out == folder || out.rfind(folder + "/", 0) == 0;
}

struct FrameSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

bool SameSize(const FrameSize& a, const FrameSize& b) { return a.width == b.width && a.height == b.height; }

// The frame's size; false when it does not open.
bool SizeOf(const std::string& name, FrameSize* size) {
  StoredImage image;
  if (Failed(OpenStoredImage(name.c_str(), &image))) return false;
  CloseStoredImage(&image);
  *size = FrameSize{image.layout.width, image.layout.height};
  return true;
}

// The sizes the frames of names have, each once, in the order first met.
std::vector<FrameSize> SizesOf(const std::vector<std::string>& names) {
  std::vector<FrameSize> sizes;
  for (const std::string& name : names) {
    FrameSize size;
    if (!SizeOf(name, &size)) continue;
    const auto same = [&](const FrameSize& other) { return SameSize(size, other); };
    if (std::none_of(sizes.begin(), sizes.end(), same)) sizes.push_back(size);
  }
  return sizes;
}

std::string SizeText(const FrameSize& size) {
  return std::to_string(size.width) + " × " + std::to_string(size.height);
}

}  // namespace

FolderKind KindOfFolder(const std::string& leaf) {
  const std::string lower = LowerCase(leaf);
  for (const FolderName& known : FolderNames) {
    if (lower == known.name) return known.kind;
  }
  return FolderKind::Unknown;
}

std::string LightsFolderOf(const std::string& nightFolder) {
  for (const std::string& leaf : SubfolderLeaves(nightFolder)) {
    if (KindOfFolder(leaf) == FolderKind::Lights) return leaf;
  }
  return "";
}

void ListNightFrames(const std::string& outputFolder, NightFrames* frames) {
  std::vector<std::string>* const kinds[] = {&frames->lights, &frames->darks, &frames->flats, &frames->flatDarks,
                                             &frames->bias};
  std::string folders[std::size(kinds)];
  for (const std::string& leaf : SubfolderLeaves(".")) {
    const FolderKind kind = KindOfFolder(leaf);
    if (kind == FolderKind::Unknown) {
      if (leaf[0] == '.' || leaf == DefaultResultLeaf || HoldsResults(leaf, outputFolder)) continue;
      frames->warnings.push_back(leaf + "/ laissé de côté : un sous-dossier d'une sorte inconnue (noms reconnus, "
                                        "en majuscules ou minuscules : light(s), dark(s), flat(s), flat-darks, "
                                        "flatdarks, flat_darks, darkflats, dark-flats, darks-flat et leurs "
                                        "singuliers, bias, biases, offset(s))");
      continue;
    }
    std::string* folder = &folders[static_cast<std::size_t>(kind)];
    if (!folder->empty()) {
      frames->refusal = *folder + "/ et " + leaf + "/ : deux sous-dossiers de la même sorte d'images ; gardez-en un";
      return;
    }
    *folder = leaf;
  }
  for (std::size_t k = 0; k < std::size(kinds); ++k) {
    if (!folders[k].empty()) *kinds[k] = FolderFrames(folders[k].c_str(), &frames->warnings);
  }
  frames->lightsFolder = folders[static_cast<std::size_t>(FolderKind::Lights)];
}

std::string OtherSizedFrame(const NightFrames& frames) {
  const std::vector<FrameSize> lights = SizesOf(frames.lights);
  // Flats, flat darks and bias frames lie on the sensor the lights span: the
  // widest and tallest light's size, which a stray larger light also sets.
  FrameSize sensor;
  for (const FrameSize& light : lights) {
    sensor.width = std::max(sensor.width, light.width);
    sensor.height = std::max(sensor.height, light.height);
  }
  for (const std::vector<std::string>* folder : {&frames.darks, &frames.flats, &frames.flatDarks, &frames.bias}) {
    for (const std::string& name : *folder) {
      FrameSize size;
      if (!SizeOf(name, &size)) continue;
      const auto same = [&](const FrameSize& light) { return SameSize(size, light); };
      const bool fits = folder == &frames.darks ? std::any_of(lights.begin(), lights.end(), same)
                                                : SameSize(size, sensor);
      if (lights.empty() || fits) continue;
      std::string lightSizes;
      for (const FrameSize& light : lights) lightSizes += (lightSizes.empty() ? "" : " ou ") + SizeText(light);
      return name + " n'a pas la taille des images : " + SizeText(size) + " pixels, les images de " +
             frames.lightsFolder + "/ " + lightSizes;
    }
  }
  return "";
}

std::vector<std::string> AllFrames(const NightFrames& frames) {
  std::vector<std::string> all;
  for (const std::vector<std::string>* folder :
       {&frames.lights, &frames.darks, &frames.flats, &frames.flatDarks, &frames.bias}) {
    all.insert(all.end(), folder->begin(), folder->end());
  }
  return all;
}

bool AppendNameList(ReplacingFile* list, const std::vector<std::string>& names, const std::string& prefix) {
  std::string text;
  for (const std::string& name : names) text += prefix + name + "\n";
  return AppendToReplacingFile(list, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The lists are read twice from two working folders: by this run from the
// night folder, then by the user's lumsum or lumalign from the result folder
// (or anywhere else). A name relative to one of them is lost from the other;
// an absolute name is found from both, and from wherever the result folder
// is (--out).
std::string ListedNamePrefix(std::vector<std::string>* warnings) {
  std::error_code error;
  const std::string folder = std::filesystem::current_path(error).string();
  if (error) return "";
  if (HoldsWhiteSpace(folder)) {
    warnings->push_back("le chemin « " + folder + " » contient des blancs, qu'une liste ne peut pas porter : les "
                        "listes écrites nomment les images depuis ce dossier, d'où lancer lumsum ou lumalign");
    return "";
  }
  return folder == "/" ? folder : folder + "/";
}

bool ReadBackName(ReplacingFile* list, std::string* name) {
  if (!FlushReplacingFile(list)) return false;
  *name = list->temporaryName.empty() ? "/proc/self/fd/" + std::to_string(list->file) : list->temporaryName;
  return true;
}
