// The built lumnight end to end on night folders laid out from skygen's
// nights in a temporary folder: the report lines and summary, the shifts
// against the generator's truth, the result folder's files read back (by
// Pillow and astropy when /usr/bin/python3 has them), the thresholds chosen
// and given, and every exit status with its one message.
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

bool StartsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

// The generator's true shift of each light, by name.
std::map<std::string, std::pair<double, double>> TrueShifts(const std::string& truthPath) {
  std::map<std::string, std::pair<double, double>> shifts;
  std::istringstream in(FileText(truthPath));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key;
    std::string name;
    double dx = 0;
    double dy = 0;
    if (words >> key >> name >> dx >> dy && key == "light") shifts[name] = {dx, dy};
  }
  return shifts;
}

// A skygen night moved into the subfolders a night folder holds.
struct NightFolder : ::testing::Test {
  std::string root;
  std::string night;
  void SetUp() override {
    root = MakeTempDir();
    night = root + "/nuit";
    fs::create_directories(night);
  }
  // Every report the case's runs wrote is JSON, whatever the night held.
  void TearDown() override {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.path().filename() == "rapport.json") {
        EXPECT_EQ(StrictJsonFault(entry.path().string()), "") << entry.path();
      }
    }
    RemoveTree(root);
  }

  void Generate(const std::vector<std::string>& recipe) {
    const RunResult made = GenerateNight(SKYGEN_PATH, root, recipe, night);
    ASSERT_EQ(made.exitStatus, 0) << made.output << made.errors;
  }
  RunResult Lumnight(const std::vector<std::string>& arguments) const {
    return RunProgram(LUMNIGHT_PATH, arguments, root);
  }
  std::string Result(const std::string& leaf) const { return night + "/resultat/" + leaf; }
};

// What /usr/bin/python3 answers to a check script run in folder; skipped
// (empty) when the module it needs is missing.
bool PythonHas(const std::string& module) {
  const RunResult run = RunProgram("/usr/bin/python3", {"-c", "import " + module}, ".");
  return run.exitStatus == 0;
}

// A night of FITS frames with flats and their darks, a frame without
// sources, a turned frame: every other light registered near its true
// shift, the blank one left out with its reason, and the result folder
// holding every file, each readable.
TEST_F(NightFolder, AFlatFieldedNightIsCalibratedRegisteredAndStacked) {
  Generate({"--width", "320", "--height", "240", "--lights", "9", "--darks", "4", "--flats", "4", "--flat-darks", "3",
            "--vignetting", "0.3", "--blank", "3", "--rotated", "6", "--rotation", "1.5", "--format", "fits"});
  const RunResult run = Lumnight({"nuit"});
  ASSERT_EQ(run.exitStatus, 0) << run.output << run.errors;
  EXPECT_TRUE(OnlyWarnings(run.errors)) << run.errors;
  const std::vector<std::string> lines = Lines(run.output);
  ASSERT_EQ(lines.size(), 1 + 9 + 3u) << run.output;
  EXPECT_TRUE(StartsWith(lines[0], "Noir maître : médiane ")) << lines[0];
  EXPECT_TRUE(StartsWith(lines[1], "light_000.fits : référence, ")) << lines[1];
  EXPECT_NE(lines[1].find("dx 0.0000 dy 0.0000 angle 0.0000°, FWHM "), std::string::npos) << lines[1];
  EXPECT_TRUE(StartsWith(lines[4], "light_003.fits : écartée, moins de 3 étoiles trouvées (")) << lines[4];
  EXPECT_NE(lines[7].find(" angle 1.5"), std::string::npos) << lines[7];
  // Eight frames, the turned one among them: a rejection stack, each light weighed by its noise.
  EXPECT_EQ(lines[10],
            "Images empilées : 8 sur 9 (rejet sigma, moyenne pondérée des échantillons gardés, chaque image "
            "pesée selon le bruit de son fond)");
  EXPECT_TRUE(StartsWith(lines[11], "Bruit du fond de la pile : rouge ")) << lines[11];
  const std::string folder = fs::weakly_canonical(night + "/resultat").string();
  EXPECT_TRUE(StartsWith(lines[12], "Résultats dans " + folder + "/ : stack.fits")) << lines[12];

  // The kept list and the shifts, three numbers a line, against the truth.
  const std::vector<std::string> kept = Lines(FileText(Result("ListeRetenue.txt")));
  ASSERT_EQ(kept.size(), 8u);
  // Absolute names, which lumsum and lumalign find from the result folder as from anywhere.
  EXPECT_EQ(kept[3], fs::canonical(night).string() + "/lights/light_004.fits");
  const auto truth = TrueShifts(root + "/gen/truth.txt");
  std::istringstream shifts(FileText(Result("OffSetImage.txt")));
  for (const std::string& name : kept) {
    double dx = 0;
    double dy = 0;
    double angle = 0;
    ASSERT_TRUE(shifts >> dx >> dy >> angle) << name;
    const std::string leaf = fs::path(name).filename().string();
    if (leaf == "light_006.fits") {
      EXPECT_NEAR(angle, 1.5, 0.05);
      continue;  // its shift is measured at the frame's centre, the truth's is not
    }
    EXPECT_NEAR(dx, truth.at(leaf).first, 0.1) << leaf;
    EXPECT_NEAR(dy, truth.at(leaf).second, 0.1) << leaf;
    EXPECT_NEAR(angle, 0.0, 0.05) << leaf;
  }
  EXPECT_EQ(FileText(Result("rapport.txt")), run.output);
  for (const char* leaf : {"ListeImage.txt", "ListeDark.txt", "ListeFlat.txt", "ListeDarkFlat.txt"}) {
    EXPECT_TRUE(FileExists(Result(leaf))) << leaf;
  }
  EXPECT_EQ(Lines(FileText(Result("ListeFlat.txt"))).size(), 4u);

  // stack.ima and stack.fits hold the same canvas; the TIFF is 16-bit RGB of its size.
  const Bytes ima = ReadFileBytes(Result("stack.ima"));
  ASSERT_GE(ima.size(), 11u);
  const std::int32_t width = I32At(ima, 3);
  const std::int32_t height = I32At(ima, 7);
  EXPECT_EQ(ima.size(), 11u + 12u * static_cast<std::size_t>(width) * height);
  const Bytes tiff = ReadFileBytes(Result("stack.tif"));
  EXPECT_EQ(tiff.size(), 192u + 6u * static_cast<std::size_t>(width) * height);
  const Bytes png = ReadFileBytes(Result("apercu.png"));
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");

  if (!PythonHas("PIL") || !PythonHas("json")) GTEST_SKIP() << "/usr/bin/python3 without Pillow (python3-pil)";
  const std::string check =
      "import json, sys\n"
      "from PIL import Image\n"
      "png = Image.open('apercu.png'); png.load()\n"
      "tif = Image.open('stack.tif'); tif.load()\n"
      "report = json.load(open('rapport.json'))\n"
      "print(png.mode, png.size[0], png.size[1], tif.size[0], tif.size[1], report['used'], report['listed'],\n"
      "      len(report['frames']), report['frames'][3]['registered'])\n"
      "sky = sorted(png.getdata())[len(png.getdata()) // 2]\n"
      "print(all(20 < v < 110 for v in sky))\n";
  const RunResult read = RunProgram("/usr/bin/python3", {"-c", check}, night + "/resultat");
  ASSERT_EQ(read.exitStatus, 0) << read.errors;
  EXPECT_EQ(read.output, "RGB " + std::to_string(width) + " " + std::to_string(height) + " " + std::to_string(width) +
                             " " + std::to_string(height) + " 8 9 9 False\nTrue\n");
  if (!PythonHas("astropy.io.fits")) GTEST_SKIP() << "/usr/bin/python3 without astropy (python3-astropy)";
  const RunResult fits = RunProgram(
      "/usr/bin/python3",
      {"-c",
       "from astropy.io import fits\nimport numpy\nh = fits.open('stack.fits')[0]\n"
       "print(h.data.shape, h.header['BITPIX'], h.header['CREATOR'].split()[0])\n"},
      night + "/resultat");
  ASSERT_EQ(fits.exitStatus, 0) << fits.errors;
  EXPECT_EQ(fits.output, "(3, " + std::to_string(height) + ", " + std::to_string(width) + ") -32 lumnight\n");
}

// Thresholds: chosen from the master dark of an 8-bit night (the generator's
// defects sit in their classes around 40 and 100), given ones said so, and
// without darks no dark step.
TEST_F(NightFolder, ThresholdsComeFromTheMasterDarkUnlessGiven) {
  Generate({"--width", "240", "--height", "180", "--lights", "4", "--darks", "6", "--format", "bmp"});
  RunResult run = Lumnight({"nuit"});
  ASSERT_EQ(run.exitStatus, 0) << run.output << run.errors;
  const std::string first = Lines(run.output)[0];
  EXPECT_TRUE(StartsWith(first, "Noir maître : médiane 10.")) << first;
  int threshold = 0;
  int veryHot = 0;
  ASSERT_EQ(std::sscanf(first.substr(first.find("ValeurSeuil")).c_str(), "ValeurSeuil %d, ValeurVeryHotPixel %d",
                        &threshold, &veryHot),
            2)
      << first;
  EXPECT_GT(threshold, 15);
  EXPECT_LT(threshold, 40);
  EXPECT_GT(veryHot, 60);
  EXPECT_LT(veryHot, 120);

  // Both given: the master dark is still measured, and said.
  run = Lumnight({"--seuil", "40", "--very-hot", "100", "--", "nuit"});
  ASSERT_EQ(run.exitStatus, 0) << run.errors;
  EXPECT_EQ(Lines(run.output)[0], first.substr(0, first.find("ValeurSeuil")) +
                                      "ValeurSeuil 40 (donnée), ValeurVeryHotPixel 100 (donnée)");

  fs::remove_all(night + "/darks");
  run = Lumnight({"--no-rotation", "--out", "ailleurs", "nuit"});
  ASSERT_EQ(run.exitStatus, 0) << run.errors;
  const std::vector<std::string> lines = Lines(run.output);
  EXPECT_TRUE(StartsWith(lines[0], "Sans noirs : pas de soustraction du noir ; ")) << lines[0];
  EXPECT_EQ(lines[1].find(" angle "), std::string::npos) << lines[1];
  EXPECT_TRUE(FileExists(root + "/ailleurs/stack.tif"));
  EXPECT_EQ(FileText(root + "/ailleurs/ListeDark.txt"), "");
  std::istringstream shifts(FileText(root + "/ailleurs/OffSetImage.txt"));
  EXPECT_EQ(Lines(shifts.str())[0], "0 0");
}

// A raw mosaic's master dark holds each photosite in its own plane and 0 in
// the other two: measured on its photosites, in every pattern, it gives the
// thresholds of the colour night of the same sensor (the generator's same
// seed draws the same darks).
TEST_F(NightFolder, ARawNightsThresholdsAreThoseOfTheSameNightInColour) {
  const std::vector<std::string> sensor = {"--width", "240", "--height", "180", "--lights", "2",
                                           "--darks",  "3",   "--hot",    "60",  "--seed",   "7"};
  std::string colour;
  for (const char* format : {"fits", "bayer-rggb", "bayer-bggr", "bayer-grbg", "bayer-gbrg"}) {
    fs::remove_all(night);
    fs::remove_all(root + "/gen");
    fs::create_directories(night);
    std::vector<std::string> recipe = sensor;
    recipe.insert(recipe.end(), {"--format", format});
    Generate(recipe);
    const RunResult run = Lumnight({"nuit"});
    ASSERT_EQ(run.exitStatus, 0) << format << run.output << run.errors;
    const std::string line = Lines(run.output)[0];
    if (colour.empty()) {
      colour = line;
      EXPECT_TRUE(StartsWith(colour, "Noir maître : médiane 10.")) << colour;
    }
    EXPECT_EQ(line, colour) << format;
  }
}

// Writes "EXPTIME = value" in place of a FITS file's END card and END after
// it, within the header's block.
void AddExposureCard(const std::string& path, const std::string& value) {
  Bytes bytes = ReadFileBytes(path);
  for (std::size_t card = 0; card + 160 <= 2880; card += 80) {
    if (std::string(bytes.begin() + static_cast<std::ptrdiff_t>(card),
                    bytes.begin() + static_cast<std::ptrdiff_t>(card + 3)) != "END") {
      continue;
    }
    char text[81];
    std::snprintf(text, sizeof text, "%-8s= %20s%50s", "EXPTIME", value.c_str(), "");
    std::copy(text, text + 80, bytes.begin() + static_cast<std::ptrdiff_t>(card));
    std::snprintf(text, sizeof text, "%-80s", "END");
    std::copy(text, text + 80, bytes.begin() + static_cast<std::ptrdiff_t>(card + 80));
    WriteFileBytes(path, bytes);
    return;
  }
  FAIL() << "no room for EXPTIME in " << path;
}

void AddExposure(const std::string& path, double seconds) {
  char value[32];
  std::snprintf(value, sizeof value, "%.1f", seconds);
  AddExposureCard(path, value);
}

// Every registered frame saying its exposure: the summary sums them; a
// --reference chosen by name; unreadable files and hidden ones passed over.
TEST_F(NightFolder, TheSummarySumsTheExposuresAndTheChosenReferenceIsAtZero) {
  Generate({"--width", "240", "--height", "180", "--lights", "4", "--darks", "2", "--format", "fits"});
  for (int k = 0; k < 4; ++k) AddExposure(night + "/lights/light_00" + std::to_string(k) + ".fits", 30.0 + k);
  WriteFileText(night + "/lights/notes.txt", "nuit claire\n");
  WriteFileText(night + "/lights/.hidden", "");
  const RunResult run = Lumnight({"--reference", "light_002.fits", "nuit"});
  ASSERT_EQ(run.exitStatus, 0) << run.output << run.errors;
  EXPECT_EQ(run.errors, "attention : lights/notes.txt laissé de côté : ce n'est pas une image BMP 24 bits, IMA, "
                        "FITS ou brute d'appareil photo lisible\n");
  const std::vector<std::string> lines = Lines(run.output);
  ASSERT_EQ(lines.size(), 1 + 4 + 4u) << run.output;
  EXPECT_TRUE(StartsWith(lines[3], "light_002.fits : référence, ")) << lines[3];
  EXPECT_EQ(lines[6], "Pose totale : 126.0 s");
  // An unturned night: every light registered as a translation, the list of pairs.
  EXPECT_EQ(Lines(FileText(Result("OffSetImage.txt")))[2], "0 0");
}

// A light whose name is no UTF-8 (the bytes C3 28, as a file system may hold
// them) and exposures whose sum passes the largest double: rapport.json is
// JSON still, the name shown with U+FFFD for the stray byte and the total
// exposure null (and the summary without one), while the lists keep the
// name's very bytes.
TEST_F(NightFolder, TheReportIsJsonWhateverTheNamesAndExposures) {
  Generate({"--width", "240", "--height", "180", "--lights", "3", "--darks", "2", "--format", "fits"});
  for (int k = 0; k < 3; ++k) AddExposureCard(night + "/lights/light_00" + std::to_string(k) + ".fits", "1.7E308");
  const std::string odd = "light_\xc3\x28\x01.fits";
  fs::rename(night + "/lights/light_001.fits", night + "/lights/" + odd);
  const RunResult run = Lumnight({"nuit"});
  ASSERT_EQ(run.exitStatus, 0) << run.output << run.errors;
  const std::string report = FileText(Result("rapport.json"));
  EXPECT_EQ(StrictJsonFault(Result("rapport.json")), "");
  EXPECT_NE(report.find("\"total_exposure\": null"), std::string::npos) << report;
  EXPECT_EQ(run.output.find("Pose totale"), std::string::npos) << run.output;  // no total that is no number
  EXPECT_NE(report.find("\"exposure\": 1.7e+308"), std::string::npos) << report;
  EXPECT_NE(report.find("\"name\": \"lights/light_\xef\xbf\xbd(\\u0001.fits\""), std::string::npos) << report;
  EXPECT_NE(FileText(Result("ListeRetenue.txt")).find(odd), std::string::npos);
}

// The background noise of each plane of a run's stack, from its rapport.json.
std::vector<double> StackNoise(const std::string& reportPath) {
  const std::string json = FileText(reportPath);
  std::vector<double> noise;
  for (std::size_t at = json.find("\"noise\": "); at != std::string::npos; at = json.find("\"noise\": ", at + 1)) {
    noise.push_back(std::atof(json.c_str() + at + 9));
  }
  return noise;
}

// Adds normal noise of the given deviation to every sample of an IMA frame
// (the header, then three little-endian floats a pixel).
void AddNoise(const std::string& path, double sigma) {
  Bytes bytes = ReadFileBytes(path);
  std::mt19937 random(7);
  std::normal_distribution<float> normal(0.0f, static_cast<float>(sigma));
  for (std::size_t at = 11; at + 4 <= bytes.size(); at += 4) {
    float sample = F32At(bytes, at) + normal(random);
    std::memcpy(&bytes[at], &sample, sizeof sample);
  }
  WriteFileBytes(path, bytes);
}

// One light much noisier than the others (25 ADU of noise added to the
// generator's 6 to 10): by default it weighs far below 1, the others near 1,
// and against the same night without the added noise the stack's background
// is about as noisy as the nine other frames alone make it (sqrt(10 / 9) =
// 1.054 times the whole clean night's), where --weights none, whose lights
// all weigh 1, is noisier (1.08 to 1.13 times). The weights are the report's in both forms.
TEST_F(NightFolder, ANoisyLightWeighsLessAndTheStackIsLessNoisy) {
  Generate({"--width", "240", "--height", "180", "--lights", "10", "--darks", "4", "--format", "ima"});
  const RunResult clean = Lumnight({"nuit", "--no-rotation", "--out", "propre"});
  ASSERT_EQ(clean.exitStatus, 0) << clean.output << clean.errors;
  AddNoise(night + "/lights/light_004.ima", 25.0);
  const RunResult weighted = Lumnight({"nuit", "--no-rotation", "--out", "pesee"});
  ASSERT_EQ(weighted.exitStatus, 0) << weighted.output << weighted.errors;
  const RunResult plain = Lumnight({"nuit", "--no-rotation", "--weights", "none", "--out", "egale"});
  ASSERT_EQ(plain.exitStatus, 0) << plain.output << plain.errors;
  const std::vector<std::string> lines = Lines(weighted.output);
  ASSERT_EQ(lines.size(), 1 + 10 + 3u) << weighted.output;
  for (int k = 0; k < 10; ++k) {
    const std::string& line = lines[1 + k];
    const std::size_t at = line.find(", poids ");
    ASSERT_NE(at, std::string::npos) << line;
    const double weight = std::atof(line.c_str() + at + 8);
    if (k == 4) {
      EXPECT_LT(weight, 0.15) << line;
    } else {
      EXPECT_GT(weight, 0.8) << line;
      EXPECT_LT(weight, 1.25) << line;
    }
    EXPECT_NE(Lines(plain.output)[1 + k].find(", poids 1.00"), std::string::npos) << Lines(plain.output)[1 + k];
  }
  EXPECT_NE(lines[11].find(", chaque image pesée selon le bruit de son fond)"), std::string::npos) << lines[11];
  EXPECT_EQ(Lines(plain.output)[11],
            "Images empilées : 10 sur 10 (rejet sigma, moyenne pondérée des échantillons gardés)");
  EXPECT_NE(FileText(root + "/pesee/rapport.json").find("\"weight\": 0.0"), std::string::npos);
  const std::vector<double> truth = StackNoise(root + "/propre/rapport.json");
  const std::vector<double> lower = StackNoise(root + "/pesee/rapport.json");
  const std::vector<double> higher = StackNoise(root + "/egale/rapport.json");
  ASSERT_EQ(truth.size(), 3u);
  ASSERT_EQ(lower.size(), 3u);
  ASSERT_EQ(higher.size(), 3u);
  for (int p = 0; p < 3; ++p) {
    EXPECT_LT(lower[p], 1.07 * truth[p]) << p << weighted.output;
    EXPECT_GT(higher[p], 1.07 * truth[p]) << p << plain.output;
    EXPECT_LT(lower[p], higher[p]) << p;
  }
}

// Options go before or after the folder: both orders give the same files
// and lines; "--" ends the options, so that a word after it is the folder.
TEST_F(NightFolder, OptionsGoBeforeOrAfterTheFolder) {
  Generate({"--width", "200", "--height", "150", "--lights", "3", "--darks", "2", "--format", "ima"});
  const RunResult before = Lumnight({"--out", "avant", "--no-rotation", "--seuil", "40", "nuit"});
  const RunResult after = Lumnight({"nuit", "--no-rotation", "--seuil", "40", "--out", "apres"});
  const RunResult around = Lumnight({"--no-rotation", "nuit", "--out", "autour", "--seuil", "40"});
  for (const RunResult* run : {&before, &after, &around}) {
    ASSERT_EQ(run->exitStatus, 0) << run->output << run->errors;
    EXPECT_EQ(run->errors, before.errors);
    // The same lines but the last, which names the result folder.
    const std::vector<std::string> lines = Lines(run->output);
    const std::vector<std::string> first = Lines(before.output);
    ASSERT_EQ(lines.size(), first.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1),
              std::vector<std::string>(first.begin(), first.end() - 1));
  }
  EXPECT_NE(Lines(after.output)[0].find("ValeurSeuil 40 (donnée)"), std::string::npos) << after.output;
  for (const char* leaf : {"stack.ima", "stack.tif", "apercu.png", "OffSetImage.txt", "ListeRetenue.txt"}) {
    EXPECT_EQ(ReadFileBytes(root + "/apres/" + leaf), ReadFileBytes(root + "/avant/" + leaf)) << leaf;
    EXPECT_EQ(ReadFileBytes(root + "/autour/" + leaf), ReadFileBytes(root + "/avant/" + leaf)) << leaf;
  }
  // A folder whose name begins with "--", after "--".
  fs::rename(night, root + "/--nuit");
  const RunResult ended = Lumnight({"--out", "fin", "--", "--nuit"});
  EXPECT_EQ(ended.exitStatus, 0) << ended.errors;
  EXPECT_TRUE(FileExists(root + "/fin/stack.ima"));
}

// Refused command lines end with status 1, nights that cannot be stacked
// with 2, each with one line on standard error and nothing written.
TEST_F(NightFolder, RefusalsAndUnstackableNightsSayOneThing) {
  Generate({"--width", "160", "--height", "120", "--lights", "2", "--darks", "1", "--blank", "0", "--format", "ima"});
  fs::create_directories(root + "/vide");
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{}, 1, "lumnight : un seul argument attendu : le dossier de la nuit"},
      {{"nuit", "autre"}, 1, "lumnight : un seul argument attendu : le dossier de la nuit"},
      {{"absent"}, 1, "lumnight : « absent » n'est pas un dossier"},
      {{"vide"}, 1, "lumnight : « vide » n'a pas de sous-dossier lights/ (les images de la nuit)"},
      {{"--seuil", "beaucoup", "nuit"}, 1, "lumnight : --seuil attend un nombre entier positif, pas « beaucoup »"},
      {{"--flats", "ListeFlat.txt", "nuit"}, 1, "lumnight : option inconnue : --flats"},
      {{"nuit", "--flats", "ListeFlat.txt"}, 1, "lumnight : option inconnue : --flats"},
      {{"nuit", "--seuil"}, 1, "lumnight : l'option --seuil attend une valeur"},
      {{"nuit", "--seuil", "beaucoup"}, 1, "lumnight : --seuil attend un nombre entier positif, pas « beaucoup »"},
      {{"nuit", "--weights", "bruit"}, 1, "lumnight : --weights attend none ou noise, pas « bruit »"},
      {{"nuit", "--", "--out", "ailleurs"}, 1, "lumnight : un seul argument attendu : le dossier de la nuit"},
      {{"--", "--nuit"}, 1, "lumnight : « --nuit » n'est pas un dossier"},
      // A dark scale without bias frames to scale the dark from.
      {{"nuit", "--dark-scale", "auto"}, 1,
       "lumnight : --dark-scale demande des images d'offset (bias), dans le sous-dossier bias/ de la nuit : il n'y "
       "en a aucune"},
      {{"--dark-scale", "0.5", "nuit"}, 1,
       "lumnight : --dark-scale demande des images d'offset (bias), dans le sous-dossier bias/ de la nuit : il n'y "
       "en a aucune"},
      {{"nuit", "--keep-best", "0"}, 1,
       "lumnight : --keep-best attend un pourcentage au-dessus de 0 et jusqu'à 100, pas « 0 »"},
      {{"--keep-best", "100.5", "nuit"}, 1,
       "lumnight : --keep-best attend un pourcentage au-dessus de 0 et jusqu'à 100, pas « 100.5 »"},
      {{"--keep-best", "moitié", "nuit"}, 1,
       "lumnight : --keep-best attend un pourcentage au-dessus de 0 et jusqu'à 100, pas « moitié »"},
      {{"--max-fwhm", "0", "nuit"}, 1, "lumnight : --max-fwhm attend un nombre de pixels au-dessus de 0, pas « 0 »"},
      {{"--max-fwhm", "-3", "nuit"}, 1, "lumnight : --max-fwhm attend un nombre de pixels au-dessus de 0, pas « -3 »"},
      {{"--max-fwhm", "inf", "nuit"}, 1,
       "lumnight : --max-fwhm attend un nombre de pixels au-dessus de 0, pas « inf »"},
      {{"--min-roundness", "1.01", "nuit"}, 1, "lumnight : --min-roundness attend un nombre de 0 à 1, pas « 1.01 »"},
      {{"--min-roundness", "-0.1", "nuit"}, 1, "lumnight : --min-roundness attend un nombre de 0 à 1, pas « -0.1 »"},
      {{"nuit", "--min-roundness"}, 1, "lumnight : l'option --min-roundness attend une valeur"},
      {{"--reference", "light_000.ima", "nuit"}, 2,
       "lumnight : lights/light_000.ima : image de référence inutilisable, moins de 3 étoiles trouvées"},
      {{"--reference", "ailleurs.fits", "nuit"}, 2, "lumnight : --reference ailleurs.fits : pas une image de lights/"},
  };
  for (const Case& c : cases) {
    const RunResult run = Lumnight(c.arguments);
    EXPECT_EQ(run.exitStatus, c.status) << c.message;
    const std::vector<std::string> errors = Lines(run.errors);
    ASSERT_EQ(errors.size(), 1u) << run.errors;
    EXPECT_TRUE(StartsWith(errors[0], c.message)) << errors[0];
    if (c.status == 1) {
      EXPECT_FALSE(fs::exists(night + "/resultat")) << c.message;
    }
  }

  // The first light without a source: the next is the reference.
  const RunResult next = Lumnight({"nuit"});
  EXPECT_EQ(next.exitStatus, 0) << next.errors;
  EXPECT_TRUE(StartsWith(Lines(next.output)[2], "light_001.ima : référence, ")) << next.output;

  // Every light without a source: nothing registered, status 2.
  fs::remove(night + "/lights/light_001.ima");
  fs::remove_all(night + "/resultat");
  const RunResult blank = Lumnight({"nuit"});
  EXPECT_EQ(blank.exitStatus, 2);
  EXPECT_EQ(Lines(blank.output).size(), 2u) << blank.output;
  EXPECT_EQ(blank.errors, "lumnight : aucune image de lights/ n'a pu être recalée : la nuit ne peut pas être "
                          "empilée\n");
  EXPECT_FALSE(FileExists(Result("stack.ima")));
}

// Darks, flats, flat darks or bias frames of a size no light has (which
// lumsum takes for darks, with a warning, and this night would then register
// almost nothing with) refuse the night before anything is measured or
// written, naming the frame and both sizes.
TEST_F(NightFolder, CalibrationFramesOfAnotherSizeRefuseTheNightBeforeAnyWork) {
  Generate({"--width", "240", "--height", "180", "--lights", "3", "--darks", "2", "--flats", "2", "--flat-darks", "2",
            "--bias", "2", "--format", "fits"});
  const RunResult small = RunProgram(SKYGEN_PATH,
                                     {"--out", root + "/petit", "--width", "200", "--height", "150", "--lights", "1",
                                      "--darks", "1", "--flats", "1", "--flat-darks", "1", "--bias", "1", "--format",
                                      "fits"},
                                     root);
  ASSERT_EQ(small.exitStatus, 0) << small.errors;
  const std::pair<const char*, const char*> cases[] = {
      {"darks", "dark_000.fits"}, {"flats", "flat_000.fits"}, {"flat-darks", "darkflat_000.fits"},
      {"bias", "bias_000.fits"}};
  for (const auto& [folder, smallLeaf] : cases) {
    const std::string misfit = night + "/" + folder + "/zz_autre.fits";
    fs::copy_file(root + "/petit/" + smallLeaf, misfit);
    const RunResult run = Lumnight({"nuit"});
    EXPECT_EQ(run.exitStatus, 2) << folder;
    EXPECT_EQ(run.output, "") << folder;
    EXPECT_EQ(run.errors, "lumnight : " + std::string(folder) +
                              "/zz_autre.fits n'a pas la taille des images : 200 × 150 pixels, les images de "
                              "lights/ 240 × 180\n");
    EXPECT_FALSE(fs::exists(night + "/resultat")) << folder;
    fs::remove(misfit);
  }
  const RunResult whole = Lumnight({"nuit"});
  EXPECT_EQ(whole.exitStatus, 0) << whole.output << whole.errors;

  // A stray light of another size: the message gives every size the lights have.
  WriteFileBytes(night + "/lights/light_zzz.ima", EncodeIma(MakeImaPixels(250, 180)));
  fs::copy_file(root + "/petit/dark_000.fits", night + "/darks/zz_autre.fits");
  const RunResult mixed = Lumnight({"nuit"});
  EXPECT_EQ(mixed.exitStatus, 2);
  EXPECT_EQ(mixed.errors, "lumnight : darks/zz_autre.fits n'a pas la taille des images : 200 × 150 pixels, les "
                          "images de lights/ 240 × 180 ou 250 × 180\n");

  // Flats, flat darks and bias frames lie on the widest and tallest light's
  // sensor: a stray larger light refuses them here, giving the lights' sizes,
  // before the result folder is made.
  fs::remove(night + "/darks/zz_autre.fits");
  fs::remove_all(night + "/resultat");
  const RunResult larger = Lumnight({"nuit"});
  EXPECT_EQ(larger.exitStatus, 2);
  EXPECT_EQ(larger.output, "");
  EXPECT_EQ(larger.errors, "lumnight : flats/flat_000.fits n'a pas la taille des images : 240 × 180 pixels, les "
                           "images de lights/ 240 × 180 ou 250 × 180\n");
  EXPECT_FALSE(fs::exists(night + "/resultat"));
}

// Subfolders named as other stacking programs name them, in any letter case,
// singular or plural: each read as its kind, the lists keeping the real
// names; a subfolder of no known kind warned of with the names recognised,
// hidden ones and the result folder passed over; two of one kind refused,
// naming both.
TEST_F(NightFolder, SubfoldersAreKnownByTheirNamesInAnyCase) {
  Generate({"--width", "240", "--height", "180", "--lights", "3", "--darks", "2", "--flats", "2", "--flat-darks", "2",
            "--format", "fits"});
  const std::pair<const char*, const char*> renames[] = {
      {"lights", "Lights"}, {"darks", "DARK"}, {"flats", "Flat"}, {"flat-darks", "DarkFlats"}};
  for (const auto& [from, to] : renames) fs::rename(night + "/" + from, night + "/" + to);
  fs::create_directories(night + "/Calib");
  fs::create_directories(night + "/.cache");
  const std::string unknown =
      "attention : Calib/ laissé de côté : un sous-dossier d'une sorte inconnue (noms reconnus, en majuscules ou "
      "minuscules : light(s), dark(s), flat(s), flat-darks, flatdarks, flat_darks, darkflats, dark-flats, darks-flat "
      "et leurs singuliers, bias, biases, offset(s))\n";
  // The default result folder, then another inside the night folder, neither warned of.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"nuit"}, std::vector<std::string>{"nuit", "--out", "nuit/sorties/ici"}}) {
    const RunResult run = Lumnight(arguments);
    ASSERT_EQ(run.exitStatus, 0) << run.output << run.errors;
    EXPECT_EQ(run.errors, unknown);
    EXPECT_TRUE(StartsWith(run.output, "Noir maître : médiane 10.")) << run.output;
  }
  const std::pair<const char*, const char*> lists[] = {{"ListeImage.txt", "Lights/light_000.fits"},
                                                       {"ListeDark.txt", "DARK/dark_000.fits"},
                                                       {"ListeFlat.txt", "Flat/flat_000.fits"},
                                                       {"ListeDarkFlat.txt", "DarkFlats/darkflat_000.fits"}};
  for (const auto& [leaf, first] : lists) {
    const std::vector<std::string> names = Lines(FileText(Result(leaf)));
    ASSERT_FALSE(names.empty()) << leaf;
    EXPECT_EQ(names[0], night + "/" + first) << leaf;
  }
  const RunResult chosen = Lumnight({"nuit", "--reference", "Lights/light_001.fits"});
  EXPECT_EQ(chosen.exitStatus, 0) << chosen.errors;

  fs::create_directories(night + "/flat_darks");
  fs::remove_all(night + "/resultat");
  const RunResult twice = Lumnight({"nuit"});
  EXPECT_EQ(twice.exitStatus, 2);
  EXPECT_EQ(twice.output, "");
  EXPECT_EQ(twice.errors, unknown + "lumnight : DarkFlats/ et flat_darks/ : deux sous-dossiers de la même sorte "
                                    "d'images ; gardez-en un\n");
  EXPECT_FALSE(fs::exists(night + "/resultat"));
}

// What the generator's truth says of each light: its seeing's FWHM and
// whether the guiding trailed it.
struct LightTruth {
  double fwhm = 0;
  bool trailed = false;
};

std::map<std::string, LightTruth> LightTruths(const std::string& truthPath) {
  std::map<std::string, LightTruth> lights;
  std::istringstream in(FileText(truthPath));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key;
    std::string name;
    double dx = 0;
    double dy = 0;
    double sigma = 0;
    words >> key >> name;
    if (key == "light" && words >> dx >> dy >> sigma) lights[name].fwhm = 2.3548200450309493 * sigma;
    if (key == "trailing") lights[name].trailed = true;
  }
  return lights;
}

// The line of a light in a run's output.
std::string LineOf(const std::string& output, const std::string& leaf) {
  for (const std::string& line : Lines(output)) {
    if (StartsWith(line, leaf + " : ")) return line;
  }
  return "";
}

// A night where two lights have a worse seeing and two others are trailed
// by the guiding: the FWHM rule leaves out the blurred ones, the roundness
// rule the trailed ones, each line says which rule and why, the report says
// the same in JSON (read by Python's json module), and the kept list, the
// shift list and the stack hold the other lights alone. --keep-best keeps
// the sharpest share of them, rounded up; rules that keep no light refuse
// the night.
TEST_F(NightFolder, LightsOfWorseSeeingOrTrailedAreLeftOutOfTheStack) {
  Generate({"--width", "320", "--height", "240", "--lights", "10", "--darks", "3", "--format", "fits", "--seed", "3",
            "--blurred", "2", "5.5", "--trailing", "2", "6"});
  const std::map<std::string, LightTruth> truth = LightTruths(root + "/gen/truth.txt");
  ASSERT_EQ(truth.size(), 10u);
  const RunResult run = Lumnight({"--max-fwhm", "4.5", "--min-roundness", "0.75", "nuit"});
  ASSERT_EQ(run.exitStatus, 0) << run.output << run.errors;
  std::string kept;
  std::int32_t leftOut = 0;
  std::string selections;
  for (const auto& [name, light] : truth) {
    SCOPED_TRACE(name);
    const std::string line = LineOf(run.output, name);
    EXPECT_NE(line.find(", rondeur "), std::string::npos) << line;
    if (light.fwhm > 5) {
      EXPECT_NE(line.find(", écartée : FWHM "), std::string::npos) << line;
      EXPECT_TRUE(line.size() > 17 && line.substr(line.size() - 17) == " > --max-fwhm 4.5") << line;
      selections += "max-fwhm ";
      ++leftOut;
    } else if (light.trailed) {
      EXPECT_NE(line.find(", écartée : rondeur "), std::string::npos) << line;
      EXPECT_TRUE(line.size() > 23 && line.substr(line.size() - 23) == " < --min-roundness 0.75") << line;
      selections += "min-roundness ";
      ++leftOut;
    } else {
      EXPECT_NE(line.find(", poids "), std::string::npos) << line;
      EXPECT_EQ(line.find("écartée"), std::string::npos) << line;
      kept += night + "/lights/" + name + "\n";
      selections += "None ";
    }
  }
  ASSERT_GE(leftOut, 3);
  EXPECT_EQ(FileText(Result("ListeRetenue.txt")), kept);
  EXPECT_EQ(Lines(FileText(Result("OffSetImage.txt"))).size(), Lines(kept).size());
  const std::string stacked = std::to_string(10 - leftOut);
  EXPECT_NE(run.output.find("Images empilées : " + stacked + " sur 10 "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Écartées par la sélection (--max-fwhm 4.5, --min-roundness 0.75) : " +
                            std::to_string(leftOut) + " sur 10 recalées\n"),
            std::string::npos)
      << run.output;
  EXPECT_NE(FileText(Result("rapport.txt")).find(LineOf(run.output, "light_000.fits")), std::string::npos);
  if (PythonHas("json")) {
    const std::string check =
        "import json\n"
        "report = json.load(open('rapport.json'))\n"
        "print(' '.join(str(f['selection']) for f in report['frames']), report['used'], report['selected_out'])\n"
        "print(all(0 < f['roundness'] <= 1 for f in report['frames']),\n"
        "      all(('weight' in f) == (f['selection'] is None) for f in report['frames']))\n";
    const RunResult read = RunProgram("/usr/bin/python3", {"-c", check}, night + "/resultat");
    ASSERT_EQ(read.exitStatus, 0) << read.errors;
    EXPECT_EQ(read.output, selections.substr(0, selections.size() - 1) + " " + stacked + " " +
                               std::to_string(leftOut) + "\nTrue True\n");
  }
  // The stack is the one of the kept lights alone: the same night without the others.
  const RunResult plain = Lumnight({"--out", "sans", "nuit"});
  ASSERT_EQ(plain.exitStatus, 0) << plain.errors;
  for (const auto& [name, light] : truth) {
    if (kept.find(name) == std::string::npos) fs::rename(night + "/lights/" + name, root + "/" + name);
  }
  const RunResult alone = Lumnight({"--out", "seules", "nuit"});
  ASSERT_EQ(alone.exitStatus, 0) << alone.errors;
  EXPECT_TRUE(ReadFileBytes(root + "/seules/stack.ima") == ReadFileBytes(Result("stack.ima")));
  EXPECT_FALSE(ReadFileBytes(root + "/sans/stack.ima") == ReadFileBytes(Result("stack.ima")));
  EXPECT_EQ(FileText(root + "/seules/ListeRetenue.txt"), kept);
  for (const auto& [name, light] : truth) {
    if (kept.find(name) == std::string::npos) fs::rename(root + "/" + name, night + "/lights/" + name);
  }

  // The sharpest half: 5 of 10, the blurred lights never among them.
  const RunResult half = Lumnight({"--out", "moitie", "--keep-best", "45", "nuit"});
  ASSERT_EQ(half.exitStatus, 0) << half.errors;
  EXPECT_EQ(Lines(FileText(root + "/moitie/ListeRetenue.txt")).size(), 5u);
  std::int32_t outOfShare = 0;
  for (const auto& [name, light] : truth) {
    const std::string line = LineOf(half.output, name);
    const bool out = line.find(", écartée : hors des 45 % de plus petite FWHM (--keep-best 45)") != std::string::npos;
    outOfShare += out ? 1 : 0;
    if (light.fwhm > 5) {
      EXPECT_TRUE(out) << line;
    }
  }
  EXPECT_EQ(outOfShare, 5) << half.output;

  // No light kept: status 2, every light's line, and no result.
  fs::remove_all(night + "/resultat");
  const RunResult none = Lumnight({"--max-fwhm", "1", "--keep-best", "50", "nuit"});
  EXPECT_EQ(none.exitStatus, 2);
  EXPECT_EQ(Lines(none.output).size(), 11u) << none.output;
  EXPECT_EQ(none.errors, "lumnight : la sélection (--keep-best 50, --max-fwhm 1) n'a gardé aucune des 10 images "
                         "recalées : la nuit ne peut pas être empilée\n");
  EXPECT_FALSE(FileExists(Result("stack.ima")));
}

// The shift list holds angles only when a stacked light is turned: the
// turned light left out by the rules, the others are stacked unturned and
// the list is of pairs, as for a night without it.
TEST_F(NightFolder, ATurnedLightLeftOutLeavesTheShiftsWithoutAngles) {
  const std::vector<std::string> recipe = {"--width", "320", "--height", "240", "--lights", "8", "--darks", "3",
                                           "--rotated", "3", "--rotation", "1.5", "--format", "ima", "--seed", "3"};
  std::vector<std::string> blurred = recipe;
  blurred.insert(blurred.end(), {"--blurred", "8", "6", "--out", root + "/flou"});
  const RunResult made = RunProgram(SKYGEN_PATH, blurred, root);
  ASSERT_EQ(made.exitStatus, 0) << made.errors;
  Generate(recipe);
  // The same turned light, at a worse seeing.
  fs::copy_file(root + "/flou/light_003.ima", night + "/lights/light_003.ima", fs::copy_options::overwrite_existing);
  const RunResult all = Lumnight({"--out", "toutes", "nuit"});
  ASSERT_EQ(all.exitStatus, 0) << all.errors;
  for (const std::string& line : Lines(FileText(root + "/toutes/OffSetImage.txt"))) {
    EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 2) << line;
  }
  const RunResult sharp = Lumnight({"--max-fwhm", "5", "nuit"});
  ASSERT_EQ(sharp.exitStatus, 0) << sharp.errors;
  EXPECT_NE(LineOf(sharp.output, "light_003.ima").find("écartée : FWHM "), std::string::npos) << sharp.output;
  const std::vector<std::string> shifts = Lines(FileText(Result("OffSetImage.txt")));
  ASSERT_EQ(shifts.size(), 7u);
  for (const std::string& line : shifts) EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 1) << line;
}

// A threshold that refuses every pixel of the sensor leaves no star to be
// seen: each light says so rather than that it has too few stars, and so
// does a reference chosen by name.
TEST_F(NightFolder, AThresholdRefusingEveryPixelIsToldAsSuch) {
  Generate({"--width", "160", "--height", "120", "--lights", "2", "--darks", "1", "--format", "ima"});
  const std::string refused =
      "écartée, ValeurSeuil refuse tous les pixels (le noir maître, tronqué, l'atteint partout), aucune étoile ne peut "
      "être vue (0 étoiles, 0 appariées)";
  const RunResult run = Lumnight({"nuit", "--seuil", "1"});
  EXPECT_EQ(run.exitStatus, 2);
  const std::vector<std::string> lines = Lines(run.output);
  ASSERT_EQ(lines.size(), 3u) << run.output;
  EXPECT_EQ(lines[1], "light_000.ima : " + refused);
  EXPECT_EQ(lines[2], "light_001.ima : " + refused);
  EXPECT_EQ(run.errors, "lumnight : aucune image de lights/ n'a pu être recalée : la nuit ne peut pas être empilée\n");
  const RunResult chosen = Lumnight({"nuit", "--seuil", "1", "--reference", "light_001.ima"});
  EXPECT_EQ(chosen.exitStatus, 2);
  EXPECT_EQ(chosen.errors,
            "lumnight : lights/light_001.ima : image de référence inutilisable, ValeurSeuil refuse tous les pixels (le "
            "noir maître, tronqué, l'atteint partout), aucune étoile ne peut être vue\n");
  EXPECT_FALSE(FileExists(Result("stack.ima")));
}

// A meridian flip halfway and a satellite trail: the flipped lights are
// stacked at exactly 180 degrees, the others at 0, and the night with
// rejection, which a turn by any other angle would not allow yet.
TEST_F(NightFolder, AMeridianFlipIsStackedWithRejection) {
  Generate({"--width", "320", "--height", "240", "--lights", "10", "--darks", "4", "--flip-from", "5", "--trail", "3",
            "--format", "ima"});
  const RunResult run = Lumnight({"nuit"});
  ASSERT_EQ(run.exitStatus, 0) << run.output << run.errors;
  EXPECT_NE(run.output.find("Images empilées : 10 sur 10 (rejet sigma, "), std::string::npos) << run.output;
  const std::vector<std::string> shifts = Lines(FileText(Result("OffSetImage.txt")));
  ASSERT_EQ(shifts.size(), 10u);
  for (std::size_t k = 0; k < shifts.size(); ++k) {
    const std::string angle = shifts[k].substr(shifts[k].rfind(' ') + 1);
    EXPECT_EQ(angle, k < 5 ? "0" : "180") << shifts[k];
  }
  // Each light's line ends with the share of its pixels the rejection left
  // out; against the same night without the trail, the trail's light's share
  // grows the most (the others' shares rest on their own noise: a light
  // interpolated less, as the reference is, has more of its samples refused).
  const auto sharesOf = [](const std::string& output) {
    std::vector<double> shares;
    for (const std::string& line : Lines(output)) {
      const std::size_t at = line.find(", rejet ");
      if (!StartsWith(line, "light_") || at == std::string::npos) continue;
      EXPECT_TRUE(line.size() > 2 && line.substr(line.size() - 2) == " %") << line;
      shares.push_back(std::stod(line.substr(at + 8)));
    }
    return shares;
  };
  const std::vector<double> trailed = sharesOf(run.output);
  RemoveTree(root + "/gen");
  fs::remove_all(night);
  fs::create_directories(night);
  Generate({"--width", "320", "--height", "240", "--lights", "10", "--darks", "4", "--flip-from", "5", "--format",
            "ima"});
  const RunResult clean = Lumnight({"nuit"});
  ASSERT_EQ(clean.exitStatus, 0) << clean.output << clean.errors;
  const std::vector<double> cleanShares = sharesOf(clean.output);
  ASSERT_EQ(trailed.size(), 10u) << run.output;
  ASSERT_EQ(cleanShares.size(), 10u) << clean.output;
  std::vector<double> growth;
  for (std::size_t k = 0; k < trailed.size(); ++k) growth.push_back(trailed[k] - cleanShares[k]);
  EXPECT_EQ(std::max_element(growth.begin(), growth.end()) - growth.begin(), 3) << run.output << clean.output;
}

// The masters are built once, on the canvas of the unshifted lights, and
// the stack reads them where each light's sensor lies on its own, larger
// canvas: the stack is the one lumsum makes from the result folder's lists
// with the same options, byte for byte, on nights of each kind of
// calibration and placement; also where a wider light is left out, so that
// the kept lights' sensor is another and the stack builds its own masters.
TEST_F(NightFolder, TheStackIsLumsumsOnTheResultFoldersLists) {
  struct Case {
    const char* what;
    std::vector<std::string> recipe;
    std::vector<std::string> nightOptions;
    std::vector<std::string> stackOptions;
    bool widerBlankLight = false;
  };
  const Case cases[] = {
      {"flats and flat darks, shifted",
       {"--lights", "9", "--darks", "4", "--flats", "3", "--flat-darks", "2", "--vignetting", "0.3", "--shift-range",
        "12", "--format", "ima"},
       {},
       {"--flats", "resultat/ListeFlat.txt", "--flat-darks", "resultat/ListeDarkFlat.txt"}},
      {"raw Bayer with flats",
       {"--lights", "8", "--darks", "3", "--flats", "3", "--format", "bayer-rggb", "--seed", "2"},
       {},
       {"--flats", "resultat/ListeFlat.txt"}},
      {"a scaled dark",
       {"--lights", "8", "--darks", "3", "--bias", "3", "--dark-exposure", "2", "--format", "fits", "--seed", "5"},
       {"--dark-scale", "auto"},
       {"--bias", "resultat/ListeBias.txt", "--dark-scale", "auto"}},
      {"turned lights",
       {"--lights", "8", "--darks", "3", "--rotated", "4", "--rotation", "1.5", "--format", "fits", "--seed", "3"},
       {},
       {}},
      {"lights left out by their seeing and their stars' shape",
       {"--lights", "13", "--darks", "3", "--blurred", "2", "5.5", "--trailing", "2", "6", "--format", "fits",
        "--seed", "6"},
       {"--max-fwhm", "4.5", "--min-roundness", "0.75"},
       {}},
      {"a wider light without stars left out",
       {"--lights", "8", "--darks", "3", "--format", "ima", "--seed", "4"},
       {},
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(night);
    fs::remove_all(root + "/gen");
    fs::create_directories(night);
    std::vector<std::string> recipe = {"--width", "320", "--height", "240"};
    recipe.insert(recipe.end(), c.recipe.begin(), c.recipe.end());
    Generate(recipe);
    if (c.widerBlankLight) {
      ImaPixels blank = MakeImaPixels(330, 240);
      std::fill(blank.samples.begin(), blank.samples.end(), 40.0f);
      WriteFileBytes(night + "/lights/light_zzz.ima", EncodeIma(blank));
    }
    std::vector<std::string> arguments = c.nightOptions;
    arguments.push_back("nuit");
    const RunResult run = Lumnight(arguments);
    ASSERT_EQ(run.exitStatus, 0) << run.output << run.errors;
    const std::string first = Lines(run.output)[0];
    int threshold = 0;
    int veryHot = 0;
    ASSERT_EQ(std::sscanf(first.substr(first.find("ValeurSeuil")).c_str(), "ValeurSeuil %d, ValeurVeryHotPixel %d",
                          &threshold, &veryHot),
              2)
        << first;
    std::string darkShifts;
    for (std::size_t k = 0; k < Lines(FileText(Result("ListeDark.txt"))).size(); ++k) darkShifts += "0 0\n";
    WriteFileBytes(night + "/OffSetDark.txt", Bytes(darkShifts.begin(), darkShifts.end()));
    std::vector<std::string> stack = {"--rejection", "sigma", "--weights", "noise"};
    stack.insert(stack.end(), c.stackOptions.begin(), c.stackOptions.end());
    // Some light turned by more than the noise: the shift list holds angles.
    std::istringstream firstShift(Lines(FileText(Result("OffSetImage.txt")))[0]);
    std::vector<std::string> words{std::istream_iterator<std::string>(firstShift), {}};
    if (words.size() == 3) stack.push_back("--rotation");
    for (const std::string& word : {std::string("resultat/ListeRetenue.txt"), std::string("resultat/OffSetImage.txt"),
                                    std::string("resultat/ListeDark.txt"), std::string("OffSetDark.txt"),
                                    std::to_string(threshold), std::to_string(veryHot), std::string("pile.ima")}) {
      stack.push_back(word);
    }
    const RunResult summed = RunProgram(LUMSUM_PATH, stack, night);
    ASSERT_EQ(summed.exitStatus, 1) << summed.output << summed.errors;
    EXPECT_TRUE(ReadFileBytes(night + "/pile.ima") == ReadFileBytes(Result("stack.ima")));
  }
}

// Every entry under a folder by its name there: a file's bytes, a link's
// target, a folder's mark. A FITS file's DATE card, the moment it was
// written, is left out, so that two runs' stacks compare.
using FolderContents = std::map<std::string, std::string>;

void BlankFitsDate(std::string* bytes) {
  if (bytes->rfind("SIMPLE  =", 0) != 0) return;
  for (std::size_t card = 0; card + 80 <= std::min<std::size_t>(bytes->size(), 2880); card += 80) {
    if (bytes->compare(card, 10, "DATE    = ") == 0) bytes->replace(card, 80, 80, ' ');
  }
}

FolderContents ContentsOf(const std::string& folder) {
  FolderContents contents;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    if (entry.is_symlink()) {
      contents[name] = "link to " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      contents[name] = "folder";
    } else {
      std::ifstream file(entry.path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << file.rdbuf();
      contents[name] = bytes.str();
      BlankFitsDate(&contents[name]);
    }
  }
  return contents;
}

// The names whose entries differ between two contents, or that only one holds.
std::string Differences(const FolderContents& before, const FolderContents& after) {
  std::string names;
  for (const auto& [name, content] : before) {
    if (after.count(name) == 0 || after.at(name) != content) names += name + " ";
  }
  for (const auto& [name, content] : after) {
    if (before.count(name) == 0) names += name + " ";
  }
  return names;
}

// A result folder (files only) put back as it was.
void PutBack(const std::string& folder, const FolderContents& contents) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (const auto& [name, content] : contents) WriteFileText(folder + "/" + name, content);
}

// An output that is a frame of the night, by name, link or hard link: the run
// is refused with the one message before anything is written, and nothing
// in the folder changes.
TEST_F(NightFolder, NoOutputIsAFrameOfTheNight) {
  Generate({"--width", "240", "--height", "180", "--lights", "4", "--darks", "2", "--format", "ima"});
  const std::string nuit = fs::canonical(night).string();
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::string frame;  // a copy of a light, by this name in the night folder
    std::string link;   // "resultat/NAME" a hard link to the frame, "resultat" a link to lights/
    std::string message;
  };
  const Case cases[] = {
      {"a light named stack.ima, the results into lights/", {"--out", "nuit/lights", "nuit"}, "lights/stack.ima", "",
       "Impossible d'écrire " + nuit + "/lights/stack.ima : même fichier que l'entrée lights/stack.ima"},
      {"a light named ListeImage.txt, the results into lights/", {"nuit", "--out", "nuit/lights"},
       "lights/ListeImage.txt", "",
       "Impossible d'écrire " + nuit + "/lights/ListeImage.txt : même fichier que l'entrée lights/ListeImage.txt"},
      {"the result folder a link to lights/", {"nuit"}, "lights/stack.tif", "resultat",
       "Impossible d'écrire " + nuit + "/resultat/stack.tif : même fichier que l'entrée lights/stack.tif"},
      {"the results into darks/, a dark named rapport.txt", {"--out", "nuit/darks/", "nuit"}, "darks/rapport.txt", "",
       "Impossible d'écrire " + nuit + "/darks/rapport.txt : même fichier que l'entrée darks/rapport.txt"},
      {"an old result a hard link to a light", {"nuit"}, "", "resultat/stack.fits",
       "Impossible d'écrire " + nuit + "/resultat/stack.fits : même fichier que l'entrée lights/light_001.ima"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(night + "/resultat");
    if (!c.frame.empty()) fs::copy_file(night + "/lights/light_002.ima", night + "/" + c.frame);
    if (c.link == "resultat") {
      fs::create_directory_symlink("lights", night + "/resultat");
    } else if (!c.link.empty()) {
      fs::create_directories(night + "/resultat");
      fs::create_hard_link(night + "/lights/light_001.ima", night + "/" + c.link);
    }
    const FolderContents before = ContentsOf(root);
    const RunResult run = Lumnight(c.arguments);
    EXPECT_EQ(run.exitStatus, 2) << run.output << run.errors;
    EXPECT_EQ(run.output, c.message + "\n");
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(Differences(before, ContentsOf(root)), "");
    if (!c.frame.empty()) fs::remove(night + "/" + c.frame);
  }
}

// Runs of the same night with other references at once on one folder, in
// rounds: each reads its own lists and ends 0, and the result folder ends
// as one run's whole set of files (each run's set made alone first).
TEST_F(NightFolder, RunsAtOnceEachReadTheirOwnListsAndLeaveOneRunsFiles) {
  Generate({"--width", "240", "--height", "180", "--lights", "6", "--darks", "3", "--format", "bmp"});
  const std::vector<std::string> references = {"light_000.bmp", "light_003.bmp", "light_005.bmp"};
  std::vector<FolderContents> sets;
  for (const std::string& reference : references) {
    const RunResult run = Lumnight({"nuit", "--reference", reference});
    ASSERT_EQ(run.exitStatus, 0) << run.output << run.errors;
    sets.push_back(ContentsOf(night + "/resultat"));
  }
  ASSERT_NE(sets[0].at("OffSetImage.txt"), sets[1].at("OffSetImage.txt"));
  ASSERT_NE(sets[1].at("OffSetImage.txt"), sets[2].at("OffSetImage.txt"));
  std::string script = "L=$1; ";
  for (std::size_t k = 0; k < references.size(); ++k) {
    const std::string n = std::to_string(k);
    script += "\"$L\" nuit --reference " + references[k] + " >sortie" + n + " 2>&1 & p" + n + "=$!; ";
  }
  for (std::size_t k = 0; k < references.size(); ++k) {
    script += "wait $p" + std::to_string(k) + "; echo $?; ";
  }
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const RunResult together = RunProgram("/bin/sh", {"-c", script, "sh", LUMNIGHT_PATH}, root);
    EXPECT_EQ(together.output, "0\n0\n0\n")
        << FileText(root + "/sortie0") << FileText(root + "/sortie1") << FileText(root + "/sortie2");
    const FolderContents left = ContentsOf(night + "/resultat");
    EXPECT_TRUE(std::find(sets.begin(), sets.end(), left) != sets.end())
        << "not one run's set; against the first run's: " << Differences(sets[0], left);
  }
}

// The night as an old run left it: its results made with one more light.
FolderContents OldResults(const NightFolder& folder, const std::string& extraLight) {
  fs::copy_file(folder.night + "/lights/light_001.bmp", folder.night + "/lights/" + extraLight);
  const RunResult old = folder.Lumnight({"nuit"});
  EXPECT_EQ(old.exitStatus, 0) << old.output << old.errors;
  fs::remove(folder.night + "/lights/" + extraLight);
  return ContentsOf(folder.night + "/resultat");
}

// A write that fails, the master dark's FITS file (written as the masters
// are built) or, with the master dark given, the stack's FITS file passing a
// file-size limit, whether it fails the write or the signal ends the run:
// every old result stays as it was, the lists too (they were written first),
// and no file is added. The next run writes its own whole set.
TEST_F(NightFolder, AFailedWriteLeavesEveryOldResultAsItWas) {
  Generate({"--width", "240", "--height", "180", "--lights", "6", "--darks", "3", "--format", "bmp"});
  const FolderContents old = OldResults(*this, "light_009.bmp");
  const std::string nuit = fs::canonical(night).string();
  struct Case {
    const char* what;
    const char* prelude;
    const char* arguments;
    int status;
    int signal;
    std::string lastLine;
  };
  const Case cases[] = {
      {"the write fails", "ulimit -c 0; ulimit -f 64; trap '' XFSZ", "nuit", 2, 0,
       "Impossible d'écrire " + nuit + "/resultat/noir-maitre.fits"},
      {"the stack's write fails", "ulimit -c 0; ulimit -f 64; trap '' XFSZ",
       "--master-dark nuit/resultat/noir-maitre.fits nuit", 2, 0,
       "Impossible d'écrire " + nuit + "/resultat/stack.fits"},
      {"the signal ends the run", "ulimit -c 0; ulimit -f 64", "nuit", -1, SIGXFSZ, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult run = RunProgram(
        "/bin/sh", {"-c", std::string(c.prelude) + "; exec \"$0\" " + c.arguments, LUMNIGHT_PATH}, root);
    EXPECT_EQ(run.exitStatus, c.status) << run.output << run.errors;
    EXPECT_EQ(run.termSignal, c.signal);
    if (!c.lastLine.empty()) {
      ASSERT_FALSE(Lines(run.output).empty());
      EXPECT_EQ(Lines(run.output).back(), c.lastLine);
    }
    EXPECT_EQ(Differences(old, ContentsOf(night + "/resultat")), "");
  }
  const RunResult next = Lumnight({"nuit"});
  ASSERT_EQ(next.exitStatus, 0) << next.output << next.errors;
  const FolderContents now = ContentsOf(night + "/resultat");
  EXPECT_EQ(now.size(), old.size());
  for (const char* name : {"ListeImage.txt", "ListeRetenue.txt", "OffSetImage.txt", "stack.ima", "rapport.txt"}) {
    EXPECT_NE(now.at(name), old.at(name)) << name;
  }
}

// The names of the temporary files that a killed run left, given their names
// just before the renames ("NAME.ecriture.PID.N"), taken out of a folder's contents.
std::vector<std::string> TakeOutTemporaries(FolderContents* contents) {
  std::vector<std::string> temporaries;
  for (auto entry = contents->begin(); entry != contents->end();) {
    if (entry->first.find(".ecriture.") == std::string::npos) {
      ++entry;
      continue;
    }
    temporaries.push_back(entry->first);
    entry = contents->erase(entry);
  }
  return temporaries;
}

// Killed at moments spread over its run: the result folder holds the old
// run's whole set or the killed run's whole set, or, killed between two of
// the renames at the end, each file whole from one of the two; a kill just
// before the renames may leave temporary files, which the next run removes.
TEST_F(NightFolder, AKilledRunLeavesTheOldResultsOrItsOwn) {
  Generate({"--width", "240", "--height", "180", "--lights", "6", "--darks", "3", "--format", "bmp"});
  const FolderContents old = OldResults(*this, "light_009.bmp");
  const auto start = std::chrono::steady_clock::now();
  const RunResult whole = Lumnight({"nuit"});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(whole.exitStatus, 0) << whole.output << whole.errors;
  const FolderContents complete = ContentsOf(night + "/resultat");
  ASSERT_NE(complete.at("ListeImage.txt"), old.at("ListeImage.txt"));
  constexpr int Kills = 12;
  int oldKept = 0;
  for (int k = 0; k < Kills; ++k) {
    PutBack(night + "/resultat", old);
    char delay[32];
    std::snprintf(delay, sizeof delay, "%.3f", seconds * (k + 0.5) / Kills);
    SCOPED_TRACE(std::string("killed after ") + delay + " s");
    RunProgram(
        "/bin/sh", {"-c", std::string("\"$0\" nuit >/dev/null 2>&1 & p=$!; sleep ") + delay + "; kill -9 $p; wait $p",
                    LUMNIGHT_PATH},
        root);
    FolderContents left = ContentsOf(night + "/resultat");
    TakeOutTemporaries(&left);
    if (left == old) {
      ++oldKept;
    } else if (!Differences(complete, left).empty()) {
      // Killed between two of the renames at the end (each takes some
      // milliseconds over an old file on a loaded machine): every file is
      // whole, the old run's or the killed run's, none other.
      ASSERT_EQ(left.size(), complete.size()) << Differences(complete, left);
      for (const auto& [name, content] : left) {
        EXPECT_TRUE(content == complete.at(name) || (old.count(name) != 0 && content == old.at(name))) << name;
      }
    }
  }
  // Most kills come before the renames at the very end.
  EXPECT_GT(oldKept, 0);
  const RunResult next = Lumnight({"nuit"});
  ASSERT_EQ(next.exitStatus, 0) << next.output << next.errors;
  FolderContents left = ContentsOf(night + "/resultat");
  EXPECT_EQ(TakeOutTemporaries(&left), std::vector<std::string>{});
  EXPECT_EQ(Differences(complete, left), "");
}

// The thresholds lumnight printed on its first line, "... ValeurSeuil T, ValeurVeryHotPixel V".
std::vector<std::string> PrintedThresholds(const RunResult& run) {
  const std::string first = Lines(run.output)[0];
  int threshold = 0;
  int veryHot = 0;
  const std::size_t at = first.find("ValeurSeuil");
  if (at == std::string::npos ||
      std::sscanf(first.c_str() + at, "ValeurSeuil %d, ValeurVeryHotPixel %d", &threshold, &veryHot) != 2) {
    return {};
  }
  return {std::to_string(threshold), std::to_string(veryHot)};
}

// From inside the result folder, its lists as they are named there rerun
// the night: lumsum with the printed thresholds and the stack's options
// gives lumnight's stack byte for byte, and lumalign keeps the same lights.
TEST_F(NightFolder, TheResultFoldersListsRerunTheNightFromInsideIt) {
  Generate({"--width", "320", "--height", "240", "--lights", "9", "--darks", "3", "--flats", "3", "--flat-darks", "2",
            "--vignetting", "0.3", "--blank", "5", "--format", "fits"});
  const RunResult run = Lumnight({"nuit"});
  ASSERT_EQ(run.exitStatus, 0) << run.output << run.errors;
  ASSERT_NE(run.output.find("Images empilées : 8 sur 9 (rejet sigma, "), std::string::npos) << run.output;
  const std::vector<std::string> thresholds = PrintedThresholds(run);
  ASSERT_EQ(thresholds.size(), 2u) << run.output;
  EXPECT_EQ(FileText(Result("OffSetDark.txt")), "0 0\n0 0\n0 0\n");
  const std::string results = night + "/resultat";
  const std::vector<std::string> flats = {"--flats", "ListeFlat.txt", "--flat-darks", "ListeDarkFlat.txt"};

  std::vector<std::string> stack = {"--rejection", "sigma", "--weights", "noise"};
  stack.insert(stack.end(), flats.begin(), flats.end());
  for (const char* word : {"ListeRetenue.txt", "OffSetImage.txt", "ListeDark.txt", "OffSetDark.txt"}) {
    stack.push_back(word);
  }
  stack.insert(stack.end(), thresholds.begin(), thresholds.end());
  stack.push_back("pile.ima");
  const RunResult summed = RunProgram(LUMSUM_PATH, stack, results);
  ASSERT_EQ(summed.exitStatus, 1) << summed.output << summed.errors;
  EXPECT_TRUE(ReadFileBytes(results + "/pile.ima") == ReadFileBytes(Result("stack.ima")));

  std::vector<std::string> align = flats;
  for (const char* word : {"ListeImage.txt", "ListeDark.txt"}) align.push_back(word);
  align.insert(align.end(), thresholds.begin(), thresholds.end());
  for (const char* word : {"Decalages.txt", "Gardees.txt"}) align.push_back(word);
  const RunResult aligned = RunProgram(LUMALIGN_PATH, align, results);
  ASSERT_EQ(aligned.exitStatus, 0) << aligned.output << aligned.errors;
  EXPECT_EQ(Lines(aligned.output).back(), "Images recalées : 8 sur 9");
  EXPECT_EQ(FileText(results + "/Gardees.txt"), FileText(Result("ListeRetenue.txt")));
}

// A night folder whose path holds white space, which a list cannot carry:
// the lists name the frames from the night folder, as the run reads them,
// and a warning says where to run lumsum from.
TEST_F(NightFolder, ANightPathWithWhiteSpaceListsNamesFromTheNightFolder) {
  Generate({"--width", "240", "--height", "180", "--lights", "4", "--darks", "2", "--format", "ima"});
  fs::create_directories(root + "/mes nuits");
  fs::rename(night, root + "/mes nuits/nuit");
  const RunResult run = RunProgram(LUMNIGHT_PATH, {"mes nuits/nuit"}, root);
  ASSERT_EQ(run.exitStatus, 0) << run.output << run.errors;
  const std::string folder = fs::canonical(root + "/mes nuits/nuit").string();
  EXPECT_EQ(run.errors, "attention : le chemin « " + folder +
                            " » contient des blancs, qu'une liste ne peut pas porter : les listes écrites nomment les "
                            "images depuis ce dossier, d'où lancer lumsum ou lumalign\n");
  EXPECT_EQ(Lines(FileText(folder + "/resultat/ListeImage.txt"))[0], "lights/light_000.ima");
  EXPECT_EQ(FileText(folder + "/resultat/OffSetDark.txt"), "0 0\n0 0\n");
}

}  // namespace

namespace {

// Sets a FITS frame's card of that keyword to the value as written (or, for
// an empty value, blanks the card out), the card before END when the header
// has none of it.
void SetFitsCard(const std::string& path, const std::string& keyword, const std::string& value) {
  Bytes bytes = ReadFileBytes(path);
  char card[81];
  if (value.empty()) {
    std::snprintf(card, sizeof card, "%-80s", "COMMENT");
  } else {
    std::snprintf(card, sizeof card, "%-8s= %-70s", keyword.c_str(), value.c_str());
  }
  std::string padded = keyword;
  padded.resize(8, ' ');
  for (std::size_t at = 0; at + 160 <= 2880; at += 80) {
    const std::string current(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                              bytes.begin() + static_cast<std::ptrdiff_t>(at + 8));
    if (current == padded) {
      std::copy(card, card + 80, bytes.begin() + static_cast<std::ptrdiff_t>(at));
      WriteFileBytes(path, bytes);
      return;
    }
    if (current != "END     ") continue;
    std::copy(card, card + 80, bytes.begin() + static_cast<std::ptrdiff_t>(at));
    std::snprintf(card, sizeof card, "%-80s", "END");
    std::copy(card, card + 80, bytes.begin() + static_cast<std::ptrdiff_t>(at + 80));
    WriteFileBytes(path, bytes);
    return;
  }
  FAIL() << "no room for " << keyword << " in " << path;
}

// The stack's background median of each plane (red, green, blue), from its rapport.json.
std::vector<double> StackMedians(const std::string& reportPath) {
  const std::string json = FileText(reportPath);
  std::vector<double> medians;
  for (std::size_t at = json.find("\"median\": "); at != std::string::npos; at = json.find("\"median\": ", at + 1)) {
    medians.push_back(std::atof(json.c_str() + at + 10));
  }
  return medians;
}

// A header's cards up to END, as text, 80 characters a card.
std::string FitsHeaderText(const std::string& path) {
  const std::string bytes = FileText(path);
  const std::size_t end = bytes.find("END" + std::string(77, ' '));
  return end == std::string::npos ? "" : bytes.substr(0, end);
}

bool FitsverifyPresent() { return FileExists("/usr/bin/fitsverify"); }

}  // namespace

// Bias frames that scale darks of another exposure are the flats' darks
// too when no flat darks were taken: the flats lose their offset as with the
// same frames in flat-darks/, the bias frames read once, and no warning says
// the flats were taken as they are.
TEST_F(NightFolder, BiasFramesScaleTheDarkAndCalibrateTheFlats) {
  Generate({"--width", "240", "--height", "180", "--lights", "4", "--darks", "2", "--bias", "3", "--flats", "3",
            "--vignetting", "0.3", "--dark-exposure", "2", "--format", "bayer-rggb", "--exposure", "30"});
  const RunResult run = Lumnight({"nuit"});
  ASSERT_EQ(run.exitStatus, 0) << run.output << run.errors;
  EXPECT_EQ(run.errors, "échelle du noir choisie : 0.5000 (pose des lights 30 s sur celle des noirs 60 s)\n");
  EXPECT_EQ(FileText(Result("ListeDarkFlat.txt")), FileText(Result("ListeBias.txt")));
  EXPECT_NE(FitsHeaderText(Result("stack.fits")).find("flat maitre de 3 flats moins 3 noirs de flat"),
            std::string::npos);
  fs::create_directories(night + "/flat-darks");
  for (const auto& entry : fs::directory_iterator(night + "/bias")) {
    fs::copy_file(entry.path(), night + "/flat-darks/" + entry.path().filename().string());
  }
  const RunResult explicitly = Lumnight({"--out", "explicite", "nuit"});
  ASSERT_EQ(explicitly.exitStatus, 0) << explicitly.errors;
  EXPECT_TRUE(ReadFileBytes(root + "/explicite/stack.ima") == ReadFileBytes(Result("stack.ima")));
  // The masters' headers differ by their DATE cards alone: the samples are compared.
  const Bytes explicitFlat = ReadFileBytes(root + "/explicite/flat-maitre.fits");
  const Bytes flat = ReadFileBytes(Result("flat-maitre.fits"));
  ASSERT_EQ(explicitFlat.size(), flat.size());
  ASSERT_GT(flat.size(), 2880u);
  EXPECT_TRUE(std::equal(flat.begin() + 2880, flat.end(), explicitFlat.begin() + 2880));
}

// A night whose FITS headers say their capture, darks of twice the lights'
// exposure and another sensor temperature, with bias frames: the dark is
// scaled by the exposures (the stack is the one --dark-scale 0.5 makes, and
// --dark-scale given wins), the temperature warned of, and stack.fits and
// rapport.json say what the stacked lights share, which astropy, fitsverify
// and Python's json read back.
TEST_F(NightFolder, TheCaptureCardsScaleTheDarkAndGoIntoTheStack) {
  Generate({"--width", "240", "--height", "180", "--lights", "4", "--darks", "2", "--bias", "2", "--dark-exposure",
            "2", "--format", "fits", "--exposure", "30", "--dark-celsius", "-4"});
  const RunResult run = Lumnight({"nuit"});
  ASSERT_EQ(run.exitStatus, 0) << run.output << run.errors;
  EXPECT_EQ(run.errors,
            "échelle du noir choisie : 0.5000 (pose des lights 30 s sur celle des noirs 60 s)\n"
            "attention : darks/dark_000.fits a été pris à -4.0 °C (CCD-TEMP), lights/light_000.fits à -10.0 °C : à "
            "plus de 2 °C d'écart, le courant d'obscurité des noirs n'est pas celui des lights\n");
  EXPECT_NE(run.output.find("\nPose totale : 120.0 s\n"), std::string::npos) << run.output;
  EXPECT_EQ(Lines(FileText(Result("ListeBias.txt"))).size(), 2u);

  const std::string header = FitsHeaderText(Result("stack.fits"));
  EXPECT_NE(header.find("EXPTIME =                120.0 / total exposure"), std::string::npos) << header;
  EXPECT_NE(header.find("NCOMBINE=                    4 "), std::string::npos) << header;
  EXPECT_NE(header.find("DATE-OBS= '2027-01-04T21:00:00.000'"), std::string::npos) << header;
  EXPECT_NE(header.find("DATE-END= '2027-01-04T21:02:15.000'"), std::string::npos) << header;
  EXPECT_NE(header.find("INSTRUME= 'Camera d''essai'"), std::string::npos) << header;
  EXPECT_NE(header.find("HISTORY calibration : noir maitre de 2 noirs, echelle du noir 0.5000 sur 2 bias"),
            std::string::npos)
      << header;
  EXPECT_EQ(header.find("BAYERPAT"), std::string::npos) << header;

  const RunResult given = Lumnight({"--dark-scale", "0.5", "--out", "donnee", "nuit"});
  ASSERT_EQ(given.exitStatus, 0) << given.errors;
  EXPECT_EQ(given.errors.find("échelle du noir choisie"), std::string::npos) << given.errors;
  EXPECT_TRUE(ReadFileBytes(root + "/donnee/stack.ima") == ReadFileBytes(Result("stack.ima")));
  const RunResult unscaled = Lumnight({"--dark-scale", "1", "--out", "une", "nuit"});
  ASSERT_EQ(unscaled.exitStatus, 0) << unscaled.errors;
  EXPECT_FALSE(ReadFileBytes(root + "/une/stack.ima") == ReadFileBytes(Result("stack.ima")));

  if (FitsverifyPresent()) {
    const RunResult verified = RunProgram("/usr/bin/fitsverify", {Result("stack.fits")}, root);
    EXPECT_NE(verified.output.find("found 0 warning(s) and 0 error(s)"), std::string::npos) << verified.output;
  }
  if (!PythonHas("astropy.io.fits")) GTEST_SKIP() << "/usr/bin/python3 without astropy (python3-astropy)";
  const RunResult read = RunProgram(
      "/usr/bin/python3",
      {"-c",
       "import json\nfrom astropy.io import fits\nh = fits.open('stack.fits')[0].header\n"
       "s = json.load(open('rapport.json'))['stack']\n"
       "for k in ['EXPTIME', 'NCOMBINE', 'DATE-OBS', 'DATE-END', 'OBJECT', 'FILTER', 'INSTRUME', 'TELESCOP']:\n"
       "    print(k, repr(h[k]), h[k] == s[k])\n"
       "print('BAYERPAT' in h, len(h['HISTORY']) >= len(s['HISTORY']) == 4)\n"
       "print(s['HISTORY'][3])\n"},
      night + "/resultat");
  ASSERT_EQ(read.exitStatus, 0) << read.errors;
  EXPECT_EQ(read.output,
            "EXPTIME 120.0 True\nNCOMBINE 4 True\nDATE-OBS '2027-01-04T21:00:00.000' True\n"
            "DATE-END '2027-01-04T21:02:15.000' True\nOBJECT 'M 42' True\nFILTER 'L' True\n"
            "INSTRUME \"Camera d'essai\" True\nTELESCOP 'Lunette 80/480' True\nFalse True\n"
            "empilement : moyenne pondérée des pixels acceptés, sans rejet : il faut au moins 8 images, chaque "
            "image pesée selon le bruit de son fond\n");
}

// With --dark-scale auto, stack.fits and rapport.json state the scale the
// masters were built with, the one the note says was chosen, not the 1 the
// run began from.
TEST_F(NightFolder, TheChosenDarkScaleIsTheOneTheStackStates) {
  Generate({"--width", "240", "--height", "180", "--lights", "4", "--darks", "3", "--bias", "3", "--format", "fits"});
  const RunResult run = Lumnight({"nuit", "--dark-scale", "auto"});
  ASSERT_EQ(run.exitStatus, 0) << run.output << run.errors;
  const std::string note = "échelle du noir choisie : ";
  ASSERT_EQ(run.errors.rfind(note, 0), 0u) << run.errors;
  const std::string scale = run.errors.substr(note.size(), run.errors.find('\n') - note.size());
  ASSERT_NE(scale, "1.0000") << "the night should need another scale than 1";
  const std::string stated = "echelle du noir " + scale + " sur 3 bias";
  const std::string header = FitsHeaderText(Result("stack.fits"));
  EXPECT_NE(header.find("HISTORY calibration : noir maitre de 3 noirs, " + stated), std::string::npos) << header;
  EXPECT_NE(FileText(Result("rapport.json")).find("noir maître de 3 noirs, échelle du noir " + scale + " sur 3 bias"),
            std::string::npos);
}

// Darks of another exposure without bias frames, lights that mix filters,
// binnings and gains: one warning each, naming the first light that says the
// fact and the first frame that differs; the stack states no filter.
TEST_F(NightFolder, MismatchedCaptureFactsAreWarnedOfByFileAndValue) {
  Generate({"--width", "240", "--height", "180", "--lights", "4", "--darks", "2", "--dark-exposure", "2", "--format",
            "fits", "--exposure", "30"});
  SetFitsCard(night + "/lights/light_002.fits", "FILTER", "'Ha      '");
  SetFitsCard(night + "/lights/light_003.fits", "XBINNING", "2");
  SetFitsCard(night + "/lights/light_001.fits", "GAIN", "200");
  SetFitsCard(night + "/lights/light_000.fits", "GAIN", "");  // the first light that says its gain is another
  // A target name of quotes, a backslash and bytes beyond ASCII, which a
  // FITS card should not hold but a file may.
  for (int k = 0; k < 4; ++k) {
    SetFitsCard(night + "/lights/light_00" + std::to_string(k) + ".fits", "OBJECT",
                "'N\xc3\xa9" "buleuse \"42\" \\'");
  }
  const RunResult run = Lumnight({"nuit"});
  ASSERT_EQ(run.exitStatus, 0) << run.output << run.errors;
  EXPECT_EQ(run.errors,
            "attention : darks/dark_000.fits est posé 60 s, lights/light_000.fits 30 s : les noirs n'ont pas la pose "
            "des lights (écart de plus de 1 %) ; avec des bias dans bias/, le noir est mis à l'échelle des poses\n"
            "attention : les lights mélangent les filtres : lights/light_000.fits filtre 'L', lights/light_002.fits "
            "filtre 'Ha'\n"
            "attention : les lights mélangent les binnings : lights/light_000.fits binning 1x1, "
            "lights/light_003.fits binning 2x1\n"
            "attention : les lights mélangent les gains : lights/light_001.fits gain 200, lights/light_002.fits "
            "gain 120\n");
  const std::string header = FitsHeaderText(Result("stack.fits"));
  EXPECT_EQ(header.find("FILTER  ="), std::string::npos) << header;
  EXPECT_NE(header.find("OBJECT  = 'N??buleuse \"42\" \\'"), std::string::npos) << header;
  const std::string report = FileText(Result("rapport.json"));
  EXPECT_NE(report.find("\"FILTER\": null"), std::string::npos) << report;
  EXPECT_NE(report.find("\"OBJECT\": \"N\xc3\xa9" "buleuse \\\"42\\\" \\\\\""), std::string::npos) << report;
}

// Bias frames and no darks: the bias frames' mean is taken off the lights
// (the stack's background lies the bias level, 8, below the same night's
// without bias/), said in the thresholds line and a note.
TEST_F(NightFolder, BiasFramesWithoutDarksAreTakenOffTheLights) {
  Generate({"--width", "240", "--height", "180", "--lights", "4", "--darks", "0", "--bias", "3", "--format", "ima"});
  const RunResult run = Lumnight({"nuit"});
  ASSERT_EQ(run.exitStatus, 0) << run.output << run.errors;
  EXPECT_TRUE(StartsWith(run.output, "Sans noirs : l'offset maître (bias) seul est soustrait ; ValeurSeuil 32756, "))
      << run.output;
  EXPECT_EQ(run.errors,
            "sans noirs, l'offset maître (bias/) est soustrait des lights : leur courant d'obscurité y reste\n");
  EXPECT_EQ(Lines(FileText(Result("ListeBias.txt"))).size(), 3u);
  EXPECT_EQ(FileText(Result("ListeDark.txt")), "");
  fs::remove_all(night + "/bias");
  const RunResult without = Lumnight({"--out", "sans", "nuit"});
  ASSERT_EQ(without.exitStatus, 0) << without.errors;
  const std::vector<double> taken = StackMedians(Result("rapport.json"));
  const std::vector<double> kept = StackMedians(root + "/sans/rapport.json");
  ASSERT_EQ(taken.size(), 3u);
  ASSERT_EQ(kept.size(), 3u);
  for (std::size_t p = 0; p < 3; ++p) EXPECT_NEAR(kept[p] - taken[p], 8.0, 0.3) << p;
}

// Flats with neither darks nor bias frames: the sensor's offset would be
// divided by the flat; the run warns and says what to add, and takes off
// lights and flats the offset their OFFSET cards state (the background
// lies about that much lower than with the cards removed, where the flats'
// own warning says their offset stays).
TEST_F(NightFolder, WithoutDarksOrBiasTheStatedOffsetIsTakenOffLightsAndFlats) {
  Generate({"--width", "240", "--height", "180", "--lights", "4", "--darks", "0", "--flats", "3", "--vignetting",
            "0.3", "--format", "fits", "--exposure", "60"});
  const std::string warning =
      "attention : ni noirs ni bias : l'offset du capteur reste dans les lights et le flat le divise, le fond du ciel "
      "en devient inégal ; ajoutez des noirs (darks/) ou des bias (bias/)\n";
  const RunResult run = Lumnight({"nuit"});
  ASSERT_EQ(run.exitStatus, 0) << run.output << run.errors;
  EXPECT_EQ(run.errors, "l'offset que disent les fichiers (PEDESTAL, OFFSET ou le niveau de noir d'un fichier brut) "
                        "est soustrait : 8 ADU des lights, 8 ADU des flats\n" + warning);
  const std::string header = FitsHeaderText(Result("stack.fits"));
  std::string history = "HISTORY calibration : sans noir, offset 8, flat maitre de 3 flats moins ";
  history.resize(80, ' ');
  EXPECT_NE(header.find(history + "HISTORY l'offset 8 "), std::string::npos) << header;
  for (const auto& entry : fs::recursive_directory_iterator(night)) {
    if (entry.path().extension() == ".fits") SetFitsCard(entry.path().string(), "OFFSET", "");
  }
  const RunResult unstated = Lumnight({"--out", "sans", "nuit"});
  ASSERT_EQ(unstated.exitStatus, 0) << unstated.errors;
  EXPECT_EQ(unstated.errors, warning + "attention : les flats (" + fs::weakly_canonical(root + "/sans").string() +
                                 "/ListeFlat.txt) sont pris tels quels, sans noirs de flat (sous-dossier "
                                 "flat-darks/ ou bias/ de la nuit) : leur offset reste dans le flat maître\n");
  const std::vector<double> taken = StackMedians(Result("rapport.json"));
  const std::vector<double> kept = StackMedians(root + "/sans/rapport.json");
  ASSERT_EQ(taken.size(), 3u);
  ASSERT_EQ(kept.size(), 3u);
  for (std::size_t p = 0; p < 3; ++p) EXPECT_NEAR(kept[p] - taken[p], 8.0, 1.5) << p;
}
