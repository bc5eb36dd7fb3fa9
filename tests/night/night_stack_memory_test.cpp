// lumnight's stack holds the registration's masters all through (their
// canvases and their sweeps' rows) beside its own canvases: a night whose
// registration fits the machine but whose stack beside those masters does
// not is refused before the stack allocates anything, with "Mémoire
// insuffisante" and status 2, the result folder left empty. The tool is told
// a machine between the two counts (RunOnPretendedMemory), which the test
// works out from the frames with the library's own counts.
#include "calibration.h"
#include "registration_driver.h"
#include "stacker.h"
#include "test_support.h"
#include "threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace {

TEST(NightStackMemory, AStackThatDoesNotFitBesideTheRegistrationsMastersIsRefusedUpFront) {
  const std::string root = MakeTempDir();
  // Long rows over one tile of rows for each thread: each thread's rows of
  // the frames weigh as much as the canvases, once for the masters' sweeps
  // and once for the stack's.
  const std::string height = std::to_string(8 * ThreadCount());
  const RunResult made = GenerateNight(SKYGEN_PATH, root,
                                      {"--width", "12000", "--height", height, "--lights", "2", "--darks", "0",
                                       "--shift-range", "0", "--stars", "200", "--format", "fits"},
                                      root + "/nuit");
  ASSERT_EQ(made.exitStatus, 0) << made.output << made.errors;
  WriteFileText(root + "/lights.txt", root + "/nuit/lights/light_000.fits\n" + root + "/nuit/lights/light_001.fits\n");
  WriteFileText(root + "/darks.txt", "");
  const std::string lights = root + "/lights.txt";
  const std::string darks = root + "/darks.txt";
  CalibrationSettings settings;
  settings.lightList = lights.c_str();
  settings.darkList = darks.c_str();
  CanvasGeometry geometry;
  ASSERT_FALSE(Failed(ComputeCanvasGeometry(settings, &geometry)));
  ByteTally registration;
  CountAlignerMemory(geometry, &registration);
  ByteTally alone;
  CountStackPass(geometry, nullptr, 0, 0, &alone);
  const BuiltMasters masters{geometry, nullptr, LightCalibration{}};
  ByteTally besideMasters;
  CountStackPass(geometry, &masters, 0, 0, &besideMasters);
  // What the stack alone was weighed against: its count, and the 48 bytes a
  // pixel and 96 a column of the earlier limit.
  const std::int64_t pixels = std::int64_t{geometry.canvasWidth} * geometry.canvasHeight;
  const std::int64_t fitting = std::max({registration.bytes, alone.bytes, 48 * pixels + 96 * geometry.canvasWidth});
  // Between the two, with room for a stack canvas a pixel wider and taller.
  const std::int64_t machine = (fitting + besideMasters.bytes) / 2;
  ASSERT_GT(machine - fitting, 64 * (geometry.canvasWidth + geometry.canvasHeight + 1));
  ASSERT_LT(machine, besideMasters.bytes);

  const RunResult run = RunOnPretendedMemory(machine, LUMNIGHT_PATH, {"nuit"}, root);
  // The thresholds chosen at the registration, then the refusal alone.
  EXPECT_EQ(run.output, "Sans noirs : pas de soustraction du noir ; ValeurSeuil 32756, ValeurVeryHotPixel 2147483647\n"
                        "Mémoire insuffisante\n");
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(run.exitStatus, 2);
  EXPECT_EQ(run.termSignal, 0);
  EXPECT_TRUE(std::filesystem::is_empty(root + "/nuit/resultat"));
  // On a machine that holds both, the night is stacked.
  const RunResult stacked = RunOnPretendedMemory(besideMasters.bytes + besideMasters.bytes / 8, LUMNIGHT_PATH,
                                                 {"nuit"}, root);
  EXPECT_EQ(stacked.exitStatus, 0) << stacked.output << stacked.errors;
  RemoveTree(root);
}

}  // namespace
