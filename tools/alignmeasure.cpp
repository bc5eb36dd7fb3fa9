// alignmeasure: runs the registration core on a sample night of IMA frames,
// before the registration tool exists, and writes what it measured.
//   alignmeasure DIR SHIFTS KEPT [--threads N] [--no-darks]
// Reads DIR/ListeImage.txt and DIR/ListeDark.txt (names relative to DIR),
// subtracts the mean of the darks, refuses the pixels whose dark mean reaches
// the refusal level in some plane, measures every light's stars and shift
// against the first light, and writes one "dx dy" line per registered light
// into SHIFTS and its name into KEPT. Prints the report and the time spent.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "registration_messages.h"
#include "sky_files.h"
#include "star_matching.h"

namespace {

const char* const UsageText = "usage: alignmeasure DIR SHIFTS KEPT [--threads N] [--no-darks]\n";
constexpr float RefuseLevel = 40;
constexpr float ConverterLimit = 255;
constexpr std::int32_t MostThreads = 256;

using Clock = std::chrono::steady_clock;

// The master dark and the mask derived from it. An empty dark list leaves both vectors empty and
// darks false; Run then skips the size check and the subtraction, passes no mask and keeps the
// full saturation level.
struct Night {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<float> masterDark;      // FloatImage layout
  std::vector<std::uint8_t> refused;  // one byte per pixel
  bool darks = false;
};

// Seconds added up over the frames; reading covers darks and lights alike, with the subtraction.
struct Timing {
  double reading = 0;
  double finding = 0;
  double matching = 0;
};

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Splits on whitespace, so a name holding a space would count as two. False only when the file
// cannot be opened: an empty file gives true and no names.
bool ReadNames(const std::string& path, std::vector<std::string>* names) {
  std::ifstream in(path);
  if (!in) return false;
  std::string name;
  while (in >> name) names->push_back(name);
  return true;
}

// The frame's samples in the FloatImage layout: rows from the top, the three
// samples of a pixel together.
bool LoadFrame(const std::string& path, std::int32_t* width, std::int32_t* height, std::vector<float>* samples) {
  SkyImage image;
  if (!ReadImaFile(path, &image)) return false;
  *width = image.width;
  *height = image.height;
  // A caller that passes the same vector again reuses its storage when the frames have one size.
  samples->resize(3 * static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height));
  for (std::int32_t y = 0; y < image.height; ++y) {
    for (std::int32_t x = 0; x < image.width; ++x) {
      // In a frame 100 wide, the pixel at x 7, y 2 is number 207, and its samples lie at 621 to
      // 623.
      std::size_t pixel = static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) + static_cast<std::size_t>(x);
      for (int p = 0; p < 3; ++p) (*samples)[pixel * 3 + static_cast<std::size_t>(p)] = SkySample(image, p, x, y);
    }
  }
  return true;
}

// Sums the darks in place, divides by their number, then derives the mask from the means. The
// first dark fixes the size the others must have.
bool MakeMasterDark(const std::string& folder, const std::vector<std::string>& darks, Night* night, Timing* timing) {
  std::vector<float> frame;
  for (std::size_t k = 0; k < darks.size(); ++k) {
    Clock::time_point start = Clock::now();
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::string path = (std::filesystem::path(folder) / darks[k]).string();
    if (!LoadFrame(path, &width, &height, &frame)) {
      std::printf("Fichier illisible : %s\n", path.c_str());
      return false;
    }
    timing->reading += SecondsSince(start);
    if (k == 0) {
      night->width = width;
      night->height = height;
      night->masterDark.assign(frame.size(), 0.0f);
    } else if (width != night->width || height != night->height) {
      std::printf("%s n'a pas la taille des autres noirs\n", path.c_str());
      return false;
    }
    for (std::size_t i = 0; i < frame.size(); ++i) night->masterDark[i] += frame[i];
  }
  // With no darks the count is 0, but masterDark is then empty and nothing is divided.
  float count = static_cast<float>(darks.size());
  for (float& level : night->masterDark) level /= count;
  night->refused.assign(night->masterDark.size() / 3, 0);
  for (std::size_t pixel = 0; pixel < night->refused.size(); ++pixel) {
    for (int p = 0; p < 3; ++p) {
      // One plane at the level is enough: dark means of 12, 40 and 9 refuse the whole pixel.
      if (night->masterDark[pixel * 3 + static_cast<std::size_t>(p)] >= RefuseLevel) night->refused[pixel] = 1;
    }
  }
  night->darks = !darks.empty();
  return true;
}

void PrintRegistration(const std::string& name, const Registration& result) {
  if (result.outcome == RegistrationOutcome::Registered) {
    std::printf("%s : %d étoiles, %d appariées, dx %.4f dy %.4f, résidu %.3f px, FWHM %.2f px\n", name.c_str(),
                result.starsFound, result.matched, static_cast<double>(result.dx), static_cast<double>(result.dy),
                result.residual, result.medianFwhm);
  } else {
    std::printf("%s : écartée, %s (%d étoiles, %d appariées)\n", name.c_str(), RefusalReasonText(result.outcome),
                result.starsFound, result.matched);
  }
}

// Returns the exit code. An unreadable frame, a size that differs from the darks' or a lack of
// memory ends the run with 1, whereas a light that merely fails to register is reported and left
// out of both outputs.
int Run(const std::string& folder, const std::string& shiftsPath, const std::string& keptPath,
        std::int32_t threads, bool useDarks) {
  std::vector<std::string> lights;
  std::vector<std::string> darks;
  std::string lightList = (std::filesystem::path(folder) / "ListeImage.txt").string();
  std::string darkList = (std::filesystem::path(folder) / "ListeDark.txt").string();
  // With --no-darks the second list is not even opened, so it may be absent; darks stays empty,
  // which is what turns the subtraction off.
  if (!ReadNames(lightList, &lights) || (useDarks && !ReadNames(darkList, &darks))) {
    std::printf("Listes introuvables dans %s\n", folder.c_str());
    return 1;
  }
  Timing timing;
  Clock::time_point whole = Clock::now();
  Night night;
  if (!MakeMasterDark(folder, darks, &night, &timing)) return 1;
  // The outputs are opened, and so emptied, only once the master dark is made: a bad dark leaves
  // earlier results untouched.
  std::FILE* shifts = std::fopen(shiftsPath.c_str(), "w");
  std::FILE* kept = std::fopen(keptPath.c_str(), "w");
  if (shifts == nullptr || kept == nullptr) {
    std::printf("Impossible d'écrire %s\n", shifts == nullptr ? shiftsPath.c_str() : keptPath.c_str());
    return 1;
  }
  // Subtraction lowers the level at which a full sample shows. An accepted pixel has a dark mean
  // below 40, so a sample of 255 stays above 255 - 40 = 215 and is still seen as saturated.
  float saturation = night.darks ? ConverterLimit - RefuseLevel : ConverterLimit;
  std::vector<float> frame;
  StarList reference;
  StarList stars;
  for (std::size_t k = 0; k < lights.size(); ++k) {
    std::string path = (std::filesystem::path(folder) / lights[k]).string();
    Clock::time_point start = Clock::now();
    std::int32_t width = 0;
    std::int32_t height = 0;
    if (!LoadFrame(path, &width, &height, &frame)) {
      std::printf("Fichier illisible : %s\n", path.c_str());
      return 1;
    }
    if (night.darks && (width != night.width || height != night.height)) {
      std::printf("%s n'a pas la taille des noirs\n", path.c_str());
      return 1;
    }
    if (night.darks) {
      // Nothing is clipped here, so samples darker than the master dark become negative.
      for (std::size_t i = 0; i < frame.size(); ++i) frame[i] -= night.masterDark[i];
    }
    timing.reading += SecondsSince(start);
    start = Clock::now();
    // The first light fills the reference, which must outlive the loop; later lights share the
    // other list.
    StarList* found = k == 0 ? &reference : &stars;
    Failure failure = FindStars(frame.data(), width, height, night.darks ? night.refused.data() : nullptr, saturation,
                                threads, found);
    timing.finding += SecondsSince(start);
    if (Failed(failure)) {
      std::printf("Mémoire insuffisante\n");
      return 1;
    }
    Registration result;
    // The first light is the origin of the shifts, so it is not matched: it counts as registered
    // with all its stars, however few it has.
    if (k == 0) {
      result.starsFound = static_cast<std::int32_t>(reference.stars.size());
      result.matched = result.starsFound;
      result.medianFwhm = reference.medianFwhm;
      result.outcome = RegistrationOutcome::Registered;
    } else {
      start = Clock::now();
      failure = MatchTranslation(reference, stars, width, height, &result);
      timing.matching += SecondsSince(start);
      if (Failed(failure)) {
        std::printf("Mémoire insuffisante\n");
        return 1;
      }
    }
    PrintRegistration(lights[k], result);
    if (result.outcome == RegistrationOutcome::Registered) {
      // Nine significant digits are enough to recover a float exactly from its text.
      std::fprintf(shifts, "%.9g %.9g\n", static_cast<double>(result.dx), static_cast<double>(result.dy));
      // Written in the same branch as the shift, so line n of KEPT names the light of line n of
      // SHIFTS.
      std::fprintf(kept, "%s\n", lights[k].c_str());
    }
  }
  // Buffered text may reach the disk only at the close, so a full disk can first show here.
  bool written = std::fclose(shifts) == 0;
  // The close stands before the && so that it runs even when the first one failed.
  written = std::fclose(kept) == 0 && written;
  // The times go to stderr, which keeps the report on stdout the same from run to run.
  std::fprintf(stderr,
               "time: %.3f s in all; reading and dark subtraction %.3f s; finding stars %.3f s; matching %.3f s "
               "(%zu lights, %d threads)\n",
               SecondsSince(whole), timing.reading, timing.finding, timing.matching, lights.size(), threads);
  return written ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs(UsageText, stdout);
    return 1;
  }
  std::int32_t threads = 1;
  bool useDarks = true;
  for (int k = 4; k < argc; ++k) {
    if (std::strcmp(argv[k], "--no-darks") == 0) {
      useDarks = false;
    } else if (std::strcmp(argv[k], "--threads") == 0 && k + 1 < argc) {
      // atoi gives 0 for text that is not a number, which the range check below then refuses.
      threads = std::atoi(argv[++k]);
      if (threads < 1 || threads > MostThreads) {
        std::fputs(UsageText, stdout);
        return 1;
      }
    } else {
      std::fputs(UsageText, stdout);
      return 1;
    }
  }
  return Run(argv[1], argv[2], argv[3], threads, useDarks);
}
