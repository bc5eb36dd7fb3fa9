// What lumnight makes of the frames' capture facts, on small records: the
// stack's dates, the names the stacked lights share, the dark scale of the
// exposures, the offset every frame states.
#include "night_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(StackDates, TheEndIsTheStartPlusTheExposureWrittenLikeTheStart) {
  struct Case {
    const char* start;
    double seconds;
    const char* end;
  };
  const Case cases[] = {
      {"2027-01-04T21:30:00", 120.0, "2027-01-04T21:32:00"},
      {"2027-01-04T21:30:00", 0.4, "2027-01-04T21:30:00"},  // rounded to the start's whole seconds
      {"2027-01-04T21:30:00", 0.5, "2027-01-04T21:30:01"},
      {"2027-01-04T21:30:00.250", 0.875, "2027-01-04T21:30:01.125"},
      {"2027-01-04T21:30:59.9", 0.1, "2027-01-04T21:31:00.0"},
      {"2027-01-04T23:59:30.000000", 45.5, "2027-01-05T00:00:15.500000"},
      {"2026-12-31T23:58:00", 300.0, "2027-01-01T00:03:00"},
      {"2028-02-28T23:59:00", 60.0, "2028-02-29T00:00:00"},  // a leap year
      {"2027-02-28T23:59:00", 60.0, "2027-03-01T00:00:00"},
      {"2100-02-28T23:00:00", 3600.0, "2100-03-01T00:00:00"},  // no leap day in 2100
      {"2000-02-28T23:00:00", 3600.0, "2000-02-29T00:00:00"},  // one in 2000
      {"0000-01-01T00:00:00", 86400.0, "0000-01-02T00:00:00"},
      {"9999-12-31T23:59:00", 60.0, ""},  // past the years a date can write
      {"2027-01-04", 60.0, ""},          // no time of day
      {"2027-01-04T21:30:00Z", 60.0, ""},
      {"2027-01-04 21:30:00", 60.0, ""},
      {"2027-13-04T21:30:00", 60.0, ""},
      {"2027-02-29T21:30:00", 60.0, ""},
      {"2027-01-04T24:00:00", 60.0, ""},
      {"2027-01-04T21:30:00.", 60.0, ""},
      {"2027-01-04T21:30:00.1234567", 60.0, ""},  // finer than a microsecond
      {"2027-01-04T21:30:00", -1.0, ""},
      {"2027-01-04T21:30:00", 1e300, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " + " + std::to_string(c.seconds));
    EXPECT_EQ(DateAfter(c.start, c.seconds), c.end);
  }
}

CaptureInfo Light(const std::string& date, double seconds, const std::string& object) {
  CaptureInfo capture;
  capture.dateObs = date;
  capture.exposureSeconds = seconds;
  capture.object = object;
  capture.filter = "L";
  return capture;
}

// The earliest start and the latest end whatever the lights' order; a name
// where every light gives the same one; no dates when one light has none.
TEST(StackCaptureFacts, TheEarliestStartTheLatestEndAndTheSharedNames) {
  const CaptureInfo a = Light("2027-01-04T21:10:00.5", 60.0, "M 42");
  const CaptureInfo b = Light("2027-01-04T21:00:00.25", 60.0, "M 42");
  CaptureInfo c = Light("2027-01-04T21:20:00", 30.0, "M 42");
  c.instrument = "Camera";
  StackCapture stack = CaptureOfStack({&a, &b, &c});
  EXPECT_EQ(stack.combined, 3);
  EXPECT_EQ(stack.dateObs, "2027-01-04T21:00:00.25");
  EXPECT_EQ(stack.dateEnd, "2027-01-04T21:20:30");
  EXPECT_EQ(stack.object, "M 42");
  EXPECT_EQ(stack.filter, "L");
  EXPECT_EQ(stack.instrument, "");  // two lights do not say it

  const CaptureInfo d = Light("", 60.0, "M 43");
  stack = CaptureOfStack({&a, &d});
  EXPECT_EQ(stack.dateObs, "");
  EXPECT_EQ(stack.dateEnd, "");
  EXPECT_EQ(stack.object, "");

  const CaptureInfo e = Light("2027-01-04T21:30:00", UnknownCaptureValue, "M 42");
  stack = CaptureOfStack({&a, &e});
  EXPECT_EQ(stack.dateObs, "2027-01-04T21:10:00.5");
  EXPECT_EQ(stack.dateEnd, "");  // the last light's exposure is unknown
  const std::vector<std::string> cards = StackCards(stack);
  ASSERT_EQ(cards.size(), 4u);  // NCOMBINE, DATE-OBS, OBJECT, FILTER: no EXPTIME without a total
  EXPECT_EQ(cards[0].substr(0, 30), "NCOMBINE=                    2");
}

NightCaptures Exposures(const std::vector<double>& lights, const std::vector<double>& darks) {
  NightCaptures captures;
  for (double seconds : lights) captures.lights.push_back(Light("", seconds, ""));
  for (double seconds : darks) captures.darks.push_back(Light("", seconds, ""));
  return captures;
}

TEST(ExposureScale, TheLightsMeanExposureOverTheDarksWhenEveryFrameSaysItAndTheyDiffer) {
  struct Case {
    const char* what;
    std::vector<double> lights;
    std::vector<double> darks;
    double scale;
  };
  const double unknown = UnknownCaptureValue;
  const Case cases[] = {
      {"twice as long", {120, 120}, {60, 60, 60}, 2.0},
      {"means", {100, 140}, {30, 90}, 2.0},
      {"within 1 %", {120}, {119}, 0.0},
      {"just beyond 1 %", {120}, {118.7}, 120 / 118.7},
      {"a light says none", {120, unknown}, {60}, 0.0},
      {"a dark says none", {120}, {60, unknown}, 0.0},
      {"no darks", {120}, {}, 0.0},
      {"darks of no exposure", {120}, {0}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    double lights = 0;
    double darks = 0;
    EXPECT_DOUBLE_EQ(ExposureDarkScale(Exposures(c.lights, c.darks), &lights, &darks), c.scale);
  }
}

TEST(StatedOffsets, TheOffsetEveryFrameStatesAlike) {
  CaptureInfo stated;
  stated.offset = 256;
  CaptureInfo other;
  other.offset = 200;
  const CaptureInfo none;
  EXPECT_EQ(StatedOffset({stated, stated}), 256.0);
  EXPECT_EQ(StatedOffset({stated, other}), 0.0);
  EXPECT_EQ(StatedOffset({stated, none}), 0.0);
  EXPECT_EQ(StatedOffset({none, stated}), 0.0);
  EXPECT_EQ(StatedOffset({}), 0.0);
}

TEST(HistoryText, FrenchLettersFoldToAsciiAndOtherBytesToAQuestionMark) {
  EXPECT_EQ(AsciiText("Noir maître : médiane, écart à 7 × 3, reçu"), "Noir maitre : mediane, ecart a 7 x 3, recu");
  EXPECT_EQ(AsciiText("12 °C"), "12 degC");
  EXPECT_EQ(AsciiText("\xE2\x82\xAC \xFF!"), "? ?!");
}

}  // namespace
