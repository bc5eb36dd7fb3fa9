// Hostile inputs end to end: each case runs the real lumsum, octify or lumalign on a
// folder holding a valid run's files with one or two of them made hostile,
// and checks the exact message, the exit status, an empty standard error (a
// sanitizer report would land there), and that no file of the folder was
// created, changed or deleted. Under the sanitizer build every single
// allocation beyond 64 MiB aborts, so a refusal must come before allocating.
#include "hostile_files.h"
#include "reliability_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <cmath>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

enum Tool { Stacker, Converter, Aligner, Fitsify };

using FileOverride = std::pair<std::string, Bytes>;

struct BadInputCase {
  std::string label;
  Tool tool = Stacker;
  std::vector<FileOverride> files;     // written over the valid run's files
  std::vector<std::string> arguments;  // empty: the valid run's arguments
  std::string standardInput;           // the converter's answers when empty
  std::string expectedOutput;
  int expectedStatus = 255;
  std::vector<std::string> folders = {};  // names made folders instead of files
  std::vector<std::pair<std::string, std::string>> symbolicLinks = {};  // name, then what it points to
  std::vector<std::pair<std::string, std::string>> hardLinks = {};      // name, then the file it is
  std::vector<std::pair<std::string, std::int64_t>> sparseLengths = {};  // files lengthened with no data
  std::vector<std::string> fifos = {};    // names made FIFOs that nobody writes
  std::vector<std::string> sockets = {};  // names made Unix sockets
};

// Failures name the case, not its bytes.
void PrintTo(const BadInputCase& c, std::ostream* out) { *out << c.label; }

const std::vector<std::string> StackerArguments = {"lights.txt", "lshifts.txt", "darks.txt", "dshifts.txt",
                                                   "50",         "200",         "-d",        "out.ima"};
const std::vector<std::string> ConverterArguments = {"in.ima", "out.bmp"};
const std::vector<std::string> FitsifyArguments = {"in.ima", "out.fits"};
const std::vector<std::string> AlignerArguments = {"lights.txt", "darks.txt", "50", "200", "shifts.txt"};
const std::string ConverterAnswers = "0\n255\n";
const std::string ConverterReport = "Image: Valeur min= 0.000000, Valeur max= 10.000000\n";
const std::string MinimumPrompt = "Conversion: Valeur min :";
const std::string MaximumPrompt = "\n            Valeur max :";

std::string Truncated(const std::string& name) { return name + " : fichier tronqué ou en-tête invalide\n"; }
std::string Unsupported(const std::string& name) { return name + " n'est pas un fichier BMP 24 bits non compressé\n"; }
std::string NeitherKind(const std::string& name) { return name + " n'est pas un fichier BMP ou IMA\n"; }
std::string NotFound(const std::string& name) { return "Fichier introuvable : " + name + "\n"; }
std::string NotRegular(const std::string& name) {
  return name + " n'est pas un fichier ordinaire (tube nommé, périphérique ou socket)\n";
}
std::string InvalidShift(const std::string& name) { return name + " : décalage invalide\n"; }
std::string CannotWrite(const std::string& name) { return "Impossible d'écrire " + name + "\n"; }
const std::string OutOfMemory = "Mémoire insuffisante\n";
const std::string StackerUsage =
    "\nlumsum [ListeImage.txt] [OffSetImage.txt] [ListeDark.txt] [OffSetDark.txt] [ValeurSeuil] "
    "[ValeurVeryHotPixel] [ImageFinal.ima]\n"
    "\n ou \n\n"
    "lumsum [ListeImage.txt] [OffSetImage.txt] [ListeDark.txt] [OffSetDark.txt] [ValeurSeuil] "
    "[ValeurVeryHotPixel] -d [ImageFinal.ima]\n"
    "\n Format d'image: BMP ou IMA \n\n";

// The valid run every case starts from: one light and one dark of 4 x 3, old
// outputs of every name the stacker writes, and a folder.
void WriteValidStackerRun(const std::string& folder) {
  WriteFileBytes(folder + "/light", PlainBmp(4, 3, 100));
  WriteFileBytes(folder + "/dark", PlainBmp(4, 3, 5));
  WriteFileText(folder + "/lights.txt", "light\n");
  WriteFileText(folder + "/lshifts.txt", "0 0\n");
  WriteFileText(folder + "/darks.txt", "dark\n");
  WriteFileText(folder + "/dshifts.txt", "0 0\n");
  WriteFileBytes(folder + "/out.ima", UniformIma(1, 1, 7.0f));
  WriteFileBytes(folder + "/mask.ima", UniformIma(1, 2, 8.0f));
  WriteFileBytes(folder + "/nbmoy.ima", UniformIma(2, 1, 9.0f));
  std::filesystem::create_directory(folder + "/sub");
  WriteFileText(folder + "/sub/keep", "kept\n");
}

// One light and one dark of 4 x 3, as the stacker's valid run, and an old shift list.
void WriteValidAlignerRun(const std::string& folder) {
  WriteFileBytes(folder + "/light", PlainBmp(4, 3, 100));
  WriteFileBytes(folder + "/dark", PlainBmp(4, 3, 5));
  WriteFileText(folder + "/lights.txt", "light\n");
  WriteFileText(folder + "/darks.txt", "dark\n");
  WriteFileText(folder + "/shifts.txt", "7 7\n");
}

void WriteValidConverterRun(const std::string& folder) {
  WriteFileBytes(folder + "/in.ima", ImaRow({0.0f, 10.0f}));
  WriteFileBytes(folder + "/out.bmp", PlainBmp(1, 1, 0));
  std::filesystem::create_directory(folder + "/sub");
}

// A file like "light" whose rows alone would need more than 2^32 bytes.
Bytes BmpClaimingHugeRows() { return WithU32(WithU32(PlainBmp(1, 1, 0), 18, 0x20000000u), 22, 8); }

// A shift that makes the stack image alone (three float planes) need half
// again the machine's memory, while every dimension fits 32 bits.
std::string ShiftBeyondMachineMemory() {
  const double pixels = 1.5 * static_cast<double>(MachineMemoryBytes()) / 12.0;
  return std::to_string(static_cast<long long>(std::ceil(std::sqrt(pixels))));
}

Bytes Light() { return PlainBmp(4, 3, 100); }

// A 2-D FITS frame of width x 1 doubles (BITPIX -64): its header block; the
// data, 8 bytes a sample, are left to a sparse length.
Bytes FitsDoublesRowHeader(long long width) {
  std::string header;
  for (const std::string& card :
       {std::string("SIMPLE  =                    T"), std::string("BITPIX  =                  -64"),
        std::string("NAXIS   =                    2"), "NAXIS1  = " + std::to_string(width),
        std::string("NAXIS2  =                    1"), std::string("END")}) {
    header += card + std::string(80 - card.size(), ' ');
  }
  header.resize(2880, ' ');
  return TextBytes(header);
}

// A frame one row high and wide enough that the canvases alone fit the
// machine's memory while the earlier limit does not: beside the run's dark
// of 3 rows, a FITS frame of doubles holds 29 bytes per canvas pixel, 36 per
// column for the sweeping thread's three stored rows, 8 for decoding its row
// and 2 of marks, 133 in all (309 when every tile held 11 rows of each
// frame), and the earlier limit counts 240; the width is the memory over 180.
long long WidthBeyondWhatTheRunHolds() { return std::min<long long>(MachineMemoryBytes() / 180, INT_MAX); }

// An IMA frame of one row whose 125 bytes per column held beside the dark
// (87 of canvases, 36 of stored rows, 2 of marks) pass the machine's memory.
long long ImaWidthBeyondMemory() { return std::min<long long>(MachineMemoryBytes() / 100, INT_MAX); }

// An IMA frame of width x height whose pixels are left to a sparse length.
Bytes ImaHeaderOf(std::int64_t width, std::int64_t height) {
  return WithU32(WithU32(UniformIma(1, 1, 1.0f), 3, static_cast<std::uint32_t>(width)), 7,
                 static_cast<std::uint32_t>(height));
}

// A frame whose dark mask alone (12 bytes per pixel) passes the machine's
// memory: as wide as a row may be, or an eighth of the memory in pixels, and
// tall enough.
std::int64_t WidthBeyondAlignerMemory() { return std::min<long long>(MachineMemoryBytes() / 8, INT_MAX); }
std::int64_t HeightBeyondAlignerMemory() {
  const std::int64_t width = WidthBeyondAlignerMemory();
  return (MachineMemoryBytes() / 8 + width - 1) / width;
}

// The first card of a FITS file, "SIMPLE  =                    T", padded to 80 bytes.
Bytes FitsStartWithoutEnd() {
  std::string card = "SIMPLE  =                    T";
  card.resize(80, ' ');
  return TextBytes(card);
}

std::vector<BadInputCase> StackerImageCases() {
  const Bytes light = Light();
  const Bytes ima = UniformIma(4, 3, 1.0f);
  return {
      // BMP headers, in the order the checks run.
      {"BmpShorterThanFileHeader", Stacker, {{"light", FirstBytes(light, 10)}}, {}, "", Truncated("light")},
      {"BmpWithoutHeaderSize", Stacker, {{"light", FirstBytes(light, 17)}}, {}, "", Truncated("light")},
      {"BmpOnlyMagic", Stacker, {{"light", TextBytes("BM")}}, {}, "", Truncated("light")},
      {"BmpInfoHeader12", Stacker, {{"light", BmpWithInfoHeader(12, 4, 3, false)}}, {}, "", Unsupported("light")},
      {"BmpInfoHeader64", Stacker, {{"light", BmpWithInfoHeader(64, 4, 3, false)}}, {}, "", Unsupported("light")},
      {"BmpInfoHeader0", Stacker, {{"light", WithU32(light, 14, 0)}}, {}, "", Unsupported("light")},
      {"BmpInfoHeaderHuge", Stacker, {{"light", WithU32(light, 14, 0xFFFFFFFFu)}}, {}, "", Unsupported("light")},
      {"BmpRefusedHeaderSizeBeatsShortFile", Stacker, {{"light", FirstBytes(WithU32(light, 14, 12), 20)}}, {}, "",
       Unsupported("light")},
      {"BmpInfoHeaderCut", Stacker, {{"light", FirstBytes(BmpWithInfoHeader(124, 4, 3, false), 100)}}, {}, "",
       Truncated("light")},
      {"Bmp8Bits", Stacker, {{"light", WithU16(light, 28, 8)}}, {}, "", Unsupported("light")},
      {"Bmp32Bits", Stacker, {{"light", WithU16(light, 28, 32)}}, {}, "", Unsupported("light")},
      {"BmpRunLength", Stacker, {{"light", WithU32(light, 30, 1)}}, {}, "", Unsupported("light")},
      {"BmpBitFields", Stacker, {{"light", WithU32(light, 30, 3)}}, {}, "", Unsupported("light")},
      {"BmpUnsupportedBeatsWidthZero", Stacker, {{"light", WithU32(WithU16(light, 28, 8), 18, 0)}}, {}, "",
       Unsupported("light")},
      {"BmpWidthZero", Stacker, {{"light", WithU32(light, 18, 0)}}, {}, "", Truncated("light")},
      {"BmpWidthNegative", Stacker, {{"light", WithU32(light, 18, 0xFFFFFFFFu)}}, {}, "", Truncated("light")},
      {"BmpWidthIntMin", Stacker, {{"light", WithU32(light, 18, 0x80000000u)}}, {}, "", Truncated("light")},
      {"BmpHeightZero", Stacker, {{"light", WithU32(light, 22, 0)}}, {}, "", Truncated("light")},
      {"BmpHeightIntMin", Stacker, {{"light", WithU32(light, 22, 0x80000000u)}}, {}, "", Truncated("light")},
      {"BmpPixelOffsetInsideHeaders", Stacker, {{"light", WithU32(light, 10, 53)}}, {}, "", Truncated("light")},
      {"BmpPixelOffsetZero", Stacker, {{"light", WithU32(light, 10, 0)}}, {}, "", Truncated("light")},
      {"BmpPixelOffsetInsideLargerHeader", Stacker,
       {{"light", WithU32(BmpWithInfoHeader(124, 4, 3, false), 10, 100)}}, {}, "", Truncated("light")},
      {"BmpPixelOffsetPastEnd", Stacker,
       {{"light", WithU32(light, 10, static_cast<std::uint32_t>(light.size()))}}, {}, "", Truncated("light")},
      {"BmpPixelOffsetMaximum", Stacker, {{"light", WithU32(light, 10, 0xFFFFFFFFu)}}, {}, "", Truncated("light")},
      {"BmpPixelsOneByteShort", Stacker, {{"light", WithoutLastBytes(light, 1)}}, {}, "", Truncated("light")},
      {"BmpTopDownOneRowShort", Stacker, {{"light", WithoutLastBytes(BmpWithInfoHeader(40, 4, 3, true), 12)}}, {},
       "", Truncated("light")},
      {"BmpSizeOverflows", Stacker, {{"light", WithU32(WithU32(light, 18, 0x7FFFFFFFu), 22, 0x7FFFFFFFu)}}, {}, "",
       Truncated("light")},
      {"BmpTopDownSizeOverflows", Stacker, {{"light", WithU32(WithU32(light, 18, 0x7FFFFFFFu), 22, 0x80000001u)}},
       {}, "", Truncated("light")},
      {"BmpRowsBeyond4GiB", Stacker, {{"light", BmpClaimingHugeRows()}}, {}, "", Truncated("light")},
      // IMA headers.
      {"ImaShorterThanHeader", Stacker, {{"light", FirstBytes(ima, 10)}}, {}, "", Truncated("light")},
      {"ImaOnlyMagic", Stacker, {{"light", TextBytes("IMA")}}, {}, "", Truncated("light")},
      {"ImaWidthZero", Stacker, {{"light", WithU32(ima, 3, 0)}}, {}, "", Truncated("light")},
      {"ImaHeightZero", Stacker, {{"light", WithU32(ima, 7, 0)}}, {}, "", Truncated("light")},
      {"ImaWidthNegative", Stacker, {{"light", WithU32(ima, 3, 0xFFFFFFFFu)}}, {}, "", Truncated("light")},
      {"ImaHeightIntMin", Stacker, {{"light", WithU32(ima, 7, 0x80000000u)}}, {}, "", Truncated("light")},
      {"ImaSizeOverflows", Stacker, {{"light", WithU32(WithU32(ima, 3, 0x7FFFFFFFu), 7, 0x7FFFFFFFu)}}, {}, "",
       Truncated("light")},
      {"ImaClaims48GiB", Stacker, {{"light", WithU32(WithU32(ima, 3, 65536), 7, 65536)}}, {}, "",
       Truncated("light")},
      {"ImaPixelsOneByteShort", Stacker, {{"light", WithoutLastBytes(ima, 1)}}, {}, "", Truncated("light")},
      // The kind probe and missing images.
      {"EmptyImage", Stacker, {{"light", {}}}, {}, "", NeitherKind("light")},
      {"OneByteB", Stacker, {{"light", TextBytes("B")}}, {}, "", NeitherKind("light")},
      {"MagicIMX", Stacker, {{"light", TextBytes("IMX\1\1\1\1\1\1\1\1")}}, {}, "", NeitherKind("light")},
      {"MagicLowerCase", Stacker, {{"light", TextBytes("ima\1\1\1\1\1\1\1\1")}}, {}, "", NeitherKind("light")},
      {"MagicMB", Stacker, {{"light", WithU16(light, 0, 0x424D)}}, {}, "", NeitherKind("light")},
      {"ListNamesAFolder", Stacker, {{"lights.txt", TextBytes("sub\n")}}, {}, "", NeitherKind("sub")},
      {"ListNamesAMissingImage", Stacker, {{"lights.txt", TextBytes("light\nnowhere\n")}}, {}, "",
       NotFound("nowhere")},
      {"SecondEntryBroken", Stacker, {{"lights.txt", TextBytes("light light dark broken\n")},
                                      {"broken", WithoutLastBytes(light, 3)}}, {}, "", Truncated("broken")},
      {"DarkBmpTruncated", Stacker, {{"dark", WithoutLastBytes(light, 1)}}, {}, "", Truncated("dark")},
      {"DarkImaWidthZero", Stacker, {{"dark", WithU32(ima, 3, 0)}}, {}, "", Truncated("dark")},
      {"DarkUnsupportedBmp", Stacker, {{"dark", WithU16(light, 28, 16)}}, {}, "", Unsupported("dark")},
      // Frames of one row and very many columns (sparse): refused for memory
      // before anything is allocated, counting each sweeping thread's rows.
      {"FitsRowWiderThanTheRunCanHold", Stacker, {{"light", FitsDoublesRowHeader(WidthBeyondWhatTheRunHolds())}}, {},
       "", OutOfMemory, 255, {}, {}, {}, {{"light", 2880 + 8 * WidthBeyondWhatTheRunHolds()}}},
      {"ImaRowWiderThanTheRunCanHold", Stacker,
       {{"light", WithU32(WithU32(UniformIma(1, 1, 1.0f), 3, static_cast<std::uint32_t>(ImaWidthBeyondMemory())), 7, 1)}},
       {}, "", OutOfMemory, 255, {}, {}, {}, {{"light", 11 + 12 * ImaWidthBeyondMemory()}}},
      // A gigabyte that begins like FITS and has no END card: refused after
      // 100 blocks, never copied whole into memory.
      {"FitsHeaderWithoutEndInAGigabyte", Stacker, {{"light", FitsStartWithoutEnd()}}, {}, "",
       "light : fichier FITS invalide (pas de carte END dans les 3600 premières cartes)\n", 255, {}, {}, {},
       {{"light", std::int64_t{1} << 30}}},
  };
}

std::vector<BadInputCase> StackerListCases() {
  return {
      {"ShiftHuge", Stacker, {{"lshifts.txt", TextBytes("1e30 0\n")}}, {}, "", InvalidShift("lshifts.txt")},
      {"ShiftMinusHuge", Stacker, {{"lshifts.txt", TextBytes("0 -1e30\n")}}, {}, "", InvalidShift("lshifts.txt")},
      {"ShiftNan", Stacker, {{"lshifts.txt", TextBytes("nan 0\n")}}, {}, "", InvalidShift("lshifts.txt")},
      {"ShiftMinusNan", Stacker, {{"lshifts.txt", TextBytes("0 -nan\n")}}, {}, "", InvalidShift("lshifts.txt")},
      {"ShiftInf", Stacker, {{"lshifts.txt", TextBytes("inf 0\n")}}, {}, "", InvalidShift("lshifts.txt")},
      {"ShiftMinusInfinity", Stacker, {{"lshifts.txt", TextBytes("0 -infinity\n")}}, {}, "",
       InvalidShift("lshifts.txt")},
      {"ShiftFloorBeyond32Bits", Stacker, {{"lshifts.txt", TextBytes("2147483648 0\n")}}, {}, "",
       InvalidShift("lshifts.txt")},
      {"ShiftBeyondItsImageList", Stacker, {{"lshifts.txt", TextBytes("0 0\n1 1\nnan nan\n")}}, {}, "",
       InvalidShift("lshifts.txt")},
      {"DarkShiftNan", Stacker, {{"dshifts.txt", TextBytes("0 nan\n")}}, {}, "", InvalidShift("dshifts.txt")},
      // 2147483520 is the largest float whose floor fits 32 bits.
      {"CanvasWiderThan32Bits", Stacker,
       {{"lshifts.txt", TextBytes("2147483520 0\n")}, {"dshifts.txt", TextBytes("-200 0\n")}}, {}, "",
       InvalidShift("lshifts.txt")},
      {"CanvasTallerThan32BitsFromDarks", Stacker, {{"dshifts.txt", TextBytes("0 -2147483648\n")}}, {}, "",
       InvalidShift("lshifts.txt")},
      {"CanvasBeyondAnyMemory", Stacker, {{"lshifts.txt", TextBytes("0 0\n1000000 1000000\n")}}, {}, "",
       OutOfMemory},
      {"CanvasBeyondThisMachinesMemory", Stacker,
       {{"lshifts.txt", TextBytes("0 0\n" + ShiftBeyondMachineMemory() + " " + ShiftBeyondMachineMemory() + "\n")}},
       {}, "", OutOfMemory},
      // A folder opens as a stream here, but it is no list: refused like a missing one.
      {"ImageListIsAFolder", Stacker, {},
       {"sub", "lshifts.txt", "darks.txt", "dshifts.txt", "50", "200", "-d", "out.ima"}, "",
       "sub: fichier introuvable\n" + StackerUsage, 1},
      {"ShiftListIsAFolder", Stacker, {},
       {"lights.txt", "lshifts.txt", "darks.txt", "sub", "50", "200", "-d", "out.ima"}, "",
       "sub: fichier introuvable\n" + StackerUsage, 1},
      {"CanvasSpanning32BitsInBothDirections", Stacker,
       {{"lshifts.txt", TextBytes("-1073741824 -1073741824\n1073741000 1073741000\n")}}, {}, "", OutOfMemory},
  };
}

std::vector<BadInputCase> WriterCases() {
  std::vector<std::string> noSwitch = {"lights.txt", "lshifts.txt", "darks.txt", "dshifts.txt", "50", "200", "sub"};
  return {
      {"StackOutputIsAFolder", Stacker, {}, noSwitch, "", CannotWrite("sub")},
      {"MaskOutputIsAFolder", Stacker, {}, {}, "", CannotWrite("mask.ima"), 255, {"mask.ima"}},
      {"ConverterOutputIsAFolder", Converter, {}, {"in.ima", "sub"}, "", CannotWrite("sub")},
      // Outputs are begun before the work: a canvas whose stack alone passes
      // the sanitizers' 64 MiB would abort the run had the check come later.
      {"WeightsOutputIsAFolderBeforeAnyAllocation", Stacker, {{"lshifts.txt", TextBytes("0 0\n3000 3000\n")}}, {},
       "", CannotWrite("nbmoy.ima"), 255, {"nbmoy.ima"}},
      // A frame of 2^31 - 1 rows of one pixel (25.8 GB, sparse): its BMP could
      // never be written, and it is said before the input is read.
      {"ConverterFrameOfTheLargestHeight", Converter, {{"in.ima", WithU32(WithU32(ImaRow({0.0f}), 3, 1), 7, 2147483647)}},
       {}, "", CannotWrite("out.bmp"), 255, {}, {}, {}, {{"in.ima", 11 + 12LL * 2147483647}}},
      // 40000 x 40000 pixels make a BMP of 4.8 GB, beyond its 32-bit sizes:
      // refused before the 19 GB (sparse) input is read or a question asked.
      {"ConverterBmpBeyond4GiB", Converter, {{"in.ima", WithU32(WithU32(ImaRow({0.0f}), 3, 40000), 7, 40000)}}, {},
       "", CannotWrite("out.bmp"), 255, {}, {}, {}, {{"in.ima", 11 + 12LL * 40000 * 40000}}},
  };
}

std::string SameAsInput(const std::string& output, const std::string& input) {
  return "Impossible d'écrire " + output + " : même fichier que l'entrée " + input + "\n";
}
std::string SameAsOutput(const std::string& output, const std::string& other) {
  return "Impossible d'écrire " + output + " : même fichier que la sortie " + other + "\n";
}

// Outputs that are an input of the run or each other, however named: refused
// before any frame is read, every input and old output kept.
std::vector<BadInputCase> CollisionCases() {
  auto writing = [](const std::string& output) {
    return std::vector<std::string>{"lights.txt", "lshifts.txt", "darks.txt", "dshifts.txt", "50", "200", "-d", output};
  };
  auto withoutSwitch = [](const std::string& output) {
    return std::vector<std::string>{"lights.txt", "lshifts.txt", "darks.txt", "dshifts.txt", "50", "200", output};
  };
  return {
      {"StackOverTheLightList", Stacker, {}, writing("lights.txt"), "", SameAsInput("lights.txt", "lights.txt")},
      {"StackOverTheDarkShiftsSpelledOtherwise", Stacker, {}, withoutSwitch("./sub/../dshifts.txt"), "",
       SameAsInput("./sub/../dshifts.txt", "dshifts.txt")},
      {"StackOverALight", Stacker, {}, writing("light"), "", SameAsInput("light", "light")},
      {"StackOverADarkListedOtherwise", Stacker, {{"darks.txt", TextBytes("sub/../dark\n")}}, writing("dark"), "",
       SameAsInput("dark", "sub/../dark")},
      {"StackOverAHardLinkOfTheDark", Stacker, {}, writing("twin"), "", SameAsInput("twin", "dark"), 255, {}, {},
       {{"twin", "dark"}}},
      {"StackOverASymbolicLinkToTheLightList", Stacker, {}, writing("pointer"), "",
       SameAsInput("pointer", "lights.txt"), 255, {}, {{"pointer", "lights.txt"}}},
      {"MaskOverAListedLight", Stacker, {{"lights.txt", TextBytes("light mask.ima\n")}}, {}, "",
       SameAsInput("mask.ima", "mask.ima")},
      {"StackNamedAsTheMask", Stacker, {}, writing("mask.ima"), "", SameAsOutput("mask.ima", "mask.ima")},
      {"StackNamedAsTheWeightsElsewhere", Stacker, {}, writing("sub/../nbmoy.ima"), "",
       SameAsOutput("nbmoy.ima", "sub/../nbmoy.ima")},
  };
}

std::vector<BadInputCase> ConverterCases() {
  const Bytes ima = ImaRow({0.0f, 10.0f});
  return {
      {"ConverterInputEmpty", Converter, {{"in.ima", {}}}, {}, "", Truncated("in.ima")},
      {"ConverterInputShorterThanHeader", Converter, {{"in.ima", FirstBytes(ima, 7)}}, {}, "", Truncated("in.ima")},
      {"ConverterWidthZero", Converter, {{"in.ima", WithU32(ima, 3, 0)}}, {}, "", Truncated("in.ima")},
      {"ConverterHeightNegative", Converter, {{"in.ima", WithU32(ima, 7, 0xFFFFFFFFu)}}, {}, "",
       Truncated("in.ima")},
      {"ConverterSizeOverflows", Converter, {{"in.ima", WithU32(WithU32(ima, 3, 0x7FFFFFFFu), 7, 0x7FFFFFFFu)}}, {},
       "", Truncated("in.ima")},
      {"ConverterClaims4GiBOfPixels", Converter, {{"in.ima", WithU32(WithU32(ima, 3, 46341), 7, 7723)}}, {}, "",
       Truncated("in.ima")},
      {"ConverterPixelsOneByteShort", Converter, {{"in.ima", WithoutLastBytes(ima, 1)}}, {}, "",
       Truncated("in.ima")},
      {"ConverterInputIsAFolder", Converter, {}, {"sub", "out.bmp"}, "", Truncated("sub")},
      {"ConverterAnswerNotANumber", Converter, {}, {}, "abc\n255\n",
       ConverterReport + MinimumPrompt + "Valeur invalide\n"},
      {"ConverterNoAnswer", Converter, {}, {}, "\n", ConverterReport + MinimumPrompt + "Valeur invalide\n"},
      {"ConverterSecondAnswerNotANumber", Converter, {}, {}, "0\n,5\n",
       ConverterReport + MinimumPrompt + MaximumPrompt + "Valeur invalide\n"},
  };
}

// lumalign holds its calibration's canvases and, per searching thread, a
// strip's rows: no more threads than the frame has strips, nor rows than a
// strip of it holds, so that a frame of one row and many columns (1.2 MB
// of pixels, sparse) holds a few megabytes, where a strip's 76 rows for each
// thread took gigabytes; and a frame beyond the machine's memory is refused
// before anything is allocated.
std::vector<BadInputCase> AlignerCases() {
  const std::int64_t wide = 100000;
  const std::int64_t width = WidthBeyondAlignerMemory();
  const std::int64_t height = HeightBeyondAlignerMemory();
  return {
      {"AlignerRowOfManyColumns", Aligner, {{"light", ImaHeaderOf(wide, 1)}, {"darks.txt", {}}}, {}, "",
       "light : image de référence inutilisable, moins de 3 étoiles trouvées\n", 255, {}, {}, {},
       {{"light", 11 + 12 * wide}}},
      {"AlignerFrameBeyondMemory", Aligner, {{"light", ImaHeaderOf(width, height)}, {"darks.txt", {}}}, {}, "",
       OutOfMemory, 255, {}, {}, {}, {{"light", 11 + 12 * width * height}}},
  };
}

// Files that are no regular files, which open() would wait on (a FIFO that
// nobody writes) or which read forever or nothing: refused with their own
// message, never waited for, whichever tool reads them as a frame.
std::vector<BadInputCase> SpecialFileCases() {
  return {
      {"LightIsAFifo", Stacker, {}, {}, "", NotRegular("light"), 255, {}, {}, {}, {}, {"light"}},
      {"DarkIsAFifo", Stacker, {}, {}, "", NotRegular("dark"), 255, {}, {}, {}, {}, {"dark"}},
      {"SecondLightIsAFifo", Stacker, {{"lights.txt", TextBytes("light pipe\n")}}, {}, "", NotRegular("pipe"), 255,
       {}, {}, {}, {}, {"pipe"}},
      {"LightIsACharacterDevice", Stacker, {{"lights.txt", TextBytes("/dev/zero\n")}}, {}, "",
       NotRegular("/dev/zero"), 255},
      {"LightIsASocket", Stacker, {}, {}, "", NotRegular("light"), 255, {}, {}, {}, {}, {}, {"light"}},
      {"FlatListIsAFifo", Stacker, {},
       {"--flats", "flats.txt", "lights.txt", "lshifts.txt", "darks.txt", "dshifts.txt", "50", "200", "-d", "out.ima"},
       "", "flats.txt : liste vide\n", 255, {}, {}, {}, {}, {"flats.txt"}},
      {"ConverterInputIsAFifo", Converter, {}, {}, "", NotRegular("in.ima"), 255, {}, {}, {}, {}, {"in.ima"}},
      {"ConverterInputIsACharacterDevice", Converter, {}, {"/dev/zero", "out.bmp"}, "", NotRegular("/dev/zero"), 255},
      {"FitsifyInputIsAFifo", Fitsify, {}, {}, "", NotRegular("in.ima"), 255, {}, {}, {}, {}, {"in.ima"}},
      {"FitsifyInputIsASocket", Fitsify, {}, {}, "", NotRegular("in.ima"), 255, {}, {}, {}, {}, {}, {"in.ima"}},
      {"AlignerLightIsAFifo", Aligner, {}, {}, "", NotRegular("light"), 255, {}, {}, {}, {}, {"light"}},
      {"AlignerLightListIsAFifo", Aligner, {}, {}, "", "lights.txt : liste vide\n", 255, {}, {}, {}, {},
       {"lights.txt"}},
  };
}

// A Unix socket's file at path, left behind once the socket is closed.
void MakeSocketFile(const std::string& path) {
  const int handle = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(handle, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path) << path;
  std::copy(path.begin(), path.end(), address.sun_path);
  ASSERT_EQ(bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  close(handle);
}

std::vector<BadInputCase> AllCases() {
  std::vector<BadInputCase> cases;
  for (auto group : {StackerImageCases(), StackerListCases(), WriterCases(), CollisionCases(), ConverterCases(),
                     AlignerCases(), SpecialFileCases()}) {
    cases.insert(cases.end(), group.begin(), group.end());
  }
  return cases;
}

class BadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(BadInput, EndsWithItsMessageAndLeavesEveryFileAsItWas) {
  const BadInputCase& c = GetParam();
  const std::string folder = MakeTempDir();
  if (c.tool == Stacker) {
    WriteValidStackerRun(folder);
  } else if (c.tool == Aligner) {
    WriteValidAlignerRun(folder);
  } else {
    WriteValidConverterRun(folder);
  }
  for (const auto& [name, bytes] : c.files) WriteFileBytes(folder + "/" + name, bytes);
  for (const std::string& name : c.fifos) {
    std::filesystem::remove(folder + "/" + name);
    ASSERT_EQ(mkfifo((folder + "/" + name).c_str(), 0600), 0) << name;
  }
  for (const std::string& name : c.sockets) {
    std::filesystem::remove(folder + "/" + name);
    MakeSocketFile(folder + "/" + name);
  }
  for (const std::string& name : c.folders) {
    std::filesystem::remove_all(folder + "/" + name);
    std::filesystem::create_directory(folder + "/" + name);
  }
  for (const auto& [name, target] : c.symbolicLinks) std::filesystem::create_symlink(target, folder + "/" + name);
  for (const auto& [name, target] : c.hardLinks) std::filesystem::create_hard_link(folder + "/" + target, folder + "/" + name);
  for (const auto& [name, length] : c.sparseLengths) std::filesystem::resize_file(folder + "/" + name, length);
  const FolderSnapshot before = SnapshotFolder(folder);

  const bool converter = c.tool == Converter;
  std::vector<std::string> arguments =
      !c.arguments.empty() ? c.arguments
      : c.tool == Stacker  ? StackerArguments
      : c.tool == Aligner  ? AlignerArguments
      : c.tool == Fitsify  ? FitsifyArguments
                           : ConverterArguments;
  const std::string input = !converter ? "" : (c.standardInput.empty() ? ConverterAnswers : c.standardInput);
  std::string program = c.tool == Stacker   ? StackerPath()
                        : c.tool == Aligner ? AlignerPath()
                        : c.tool == Fitsify ? FitsifyPath()
                                            : ConverterPath();
  // A run that would wait on a FIFO forever is ended, and fails, instead of holding the suite.
  if (!c.fifos.empty()) {
    arguments.insert(arguments.begin(), {"20", program});
    program = "/usr/bin/timeout";
  }
  LargeAllocationsForbidden saved;
  ForbidLargeAllocations(&saved);
  // Without sanitizers nothing stops an allocation that should never happen
  // before it touches the memory: an address-space limit keeps such a fault
  // from taking the machine down. Only the sanitizer build tells whether the
  // memory check or a failed allocation stopped a run.
  const RunResult result = ToolsAreSanitized()
                               ? RunProgram(program, arguments, folder, input)
                               : RunAfterShellPrelude("ulimit -v 4194304", program, arguments, folder, input);
  AllowLargeAllocations(saved);

  EXPECT_EQ(result.output, c.expectedOutput);
  EXPECT_EQ(result.exitStatus, c.expectedStatus);
  EXPECT_EQ(result.termSignal, 0);
  EXPECT_EQ(WithoutSuggestedLevels(result.errors), ErrorsAfterMessage(c.expectedOutput));
  EXPECT_EQ(SnapshotDifference(before, SnapshotFolder(folder)), "");
  RemoveTree(folder);
}

INSTANTIATE_TEST_SUITE_P(Table, BadInput, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<BadInputCase>& info) { return info.param.label; });

}  // namespace
