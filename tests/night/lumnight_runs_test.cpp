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
    std::vector<std::string> arguments = {"--out", root + "/gen"};
    arguments.insert(arguments.end(), recipe.begin(), recipe.end());
    const RunResult made = RunProgram(SKYGEN_PATH, arguments, root);
    ASSERT_EQ(made.exitStatus, 0) << made.output << made.errors;
    const std::pair<const char*, const char*> moves[] = {
        {"light_", "lights"}, {"darkflat_", "flat-darks"}, {"dark_", "darks"}, {"flat_", "flats"}, {"bias_", "bias"}};
    for (const auto& entry : fs::directory_iterator(root + "/gen")) {
      const std::string leaf = entry.path().filename().string();
      for (const auto& [prefix, folder] : moves) {
        if (!StartsWith(leaf, prefix)) continue;
        fs::create_directories(night + "/" + folder);
        fs::rename(entry.path(), night + "/" + folder + "/" + leaf);
        break;
      }
    }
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
  EXPECT_EQ(kept[3], "lights/light_004.fits");
  const auto truth = TrueShifts(root + "/gen/truth.txt");
  std::istringstream shifts(FileText(Result("OffSetImage.txt")));
  for (const std::string& name : kept) {
    double dx = 0;
    double dy = 0;
    double angle = 0;
    ASSERT_TRUE(shifts >> dx >> dy >> angle) << name;
    const std::string leaf = name.substr(std::string("lights/").size());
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

  run = Lumnight({"--seuil", "40", "--very-hot", "100", "--", "nuit"});
  ASSERT_EQ(run.exitStatus, 0) << run.errors;
  EXPECT_NE(Lines(run.output)[0].find("ValeurSeuil 40 (donnée), ValeurVeryHotPixel 100 (donnée)"), std::string::npos)
      << run.output;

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
// exposure null, while the lists keep the name's very bytes.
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

// A write that fails late, the stack's FITS file passing a file-size limit,
// whether it fails the write or the signal ends the run: every old result
// stays as it was, the lists too (they were written first), and no file is
// added. The next run writes its own whole set.
TEST_F(NightFolder, AFailedWriteLeavesEveryOldResultAsItWas) {
  Generate({"--width", "240", "--height", "180", "--lights", "6", "--darks", "3", "--format", "bmp"});
  const FolderContents old = OldResults(*this, "light_009.bmp");
  const std::string nuit = fs::canonical(night).string();
  struct Case {
    const char* what;
    const char* prelude;
    int status;
    int signal;
    std::string lastLine;
  };
  const Case cases[] = {
      {"the write fails", "ulimit -c 0; ulimit -f 64; trap '' XFSZ", 2, 0,
       "Impossible d'écrire " + nuit + "/resultat/stack.fits"},
      {"the signal ends the run", "ulimit -c 0; ulimit -f 64", -1, SIGXFSZ, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult run = RunProgram("/bin/sh", {"-c", std::string(c.prelude) + "; exec \"$0\" nuit", LUMNIGHT_PATH},
                                     root);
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

}  // namespace
