// A written BMP opened by an image library that this project does not
// control (Pillow, under the system python): size, orientation and colours.
#include "octify_run.h"

#include <gtest/gtest.h>

namespace {

// Prints the format, the mode, the size, then "x y: r g b" for each pixel asked.
const char* PillowReport =
    "import sys\n"
    "from PIL import Image\n"
    "image = Image.open(sys.argv[1])\n"
    "image.load()\n"
    "print(image.format, image.mode, image.size[0], image.size[1])\n"
    "for pair in sys.argv[2:]:\n"
    "    x, y = (int(v) for v in pair.split(','))\n"
    "    print('%d %d: %d %d %d' % ((x, y) + tuple(image.getpixel((x, y)))))\n";

TEST(OctifyInteroperability, PillowReadsTheBmpTopRowFirstWithPlaneZeroBlueAndPlaneTwoRed) {
  const std::int32_t width = 5;
  const std::int32_t height = 3;
  // Planes 0, 1, 2 of each pixel, row by row from the top.
  PlaneSamples planes[3];
  for (int i = 0; i < width * height; ++i) {
    for (int p = 0; p < 3; ++p) planes[p].push_back(100);
  }
  auto set = [&](std::int32_t x, std::int32_t y, float b, float g, float r) {
    planes[0][static_cast<std::size_t>(y * width + x)] = b;
    planes[1][static_cast<std::size_t>(y * width + x)] = g;
    planes[2][static_cast<std::size_t>(y * width + x)] = r;
  };
  set(0, 0, 0, 0, 255);    // top left: plane 2 only
  set(4, 0, 255, 0, 0);    // top right: plane 0 only
  set(0, 2, 0, 255, 0);    // bottom left: plane 1 only
  set(4, 2, 10, 20, 30);   // bottom right
  set(2, 1, 255, 255, 255);
  ScratchFolder folder;
  WriteFileBytes(folder / "in.ima", EncodeIma(ImageOfPlanes(width, height, planes[0], planes[1], planes[2])));

  const RunResult conversion = RunOctify(folder.path, {"in.ima", "out.bmp"}, "0 255\n");
  ASSERT_EQ(conversion.exitStatus, CompletedStatus) << conversion.output;

  const RunResult pillow = RunProgram(PYTHON3_PATH, {"-c", PillowReport, "out.bmp", "0,0", "4,0", "0,2", "4,2", "2,1", "1,1"},
                                      folder.path);
  ASSERT_EQ(pillow.exitStatus, 0) << "Pillow could not read the BMP: " << pillow.errors;
  EXPECT_EQ(pillow.output,
            "BMP RGB 5 3\n"
            "0 0: 255 0 0\n"
            "4 0: 0 0 255\n"
            "0 2: 0 255 0\n"
            "4 2: 30 20 10\n"
            "2 1: 255 255 255\n"
            "1 1: 100 100 100\n");
}

}  // namespace
