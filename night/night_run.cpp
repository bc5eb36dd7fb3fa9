#include "calibration_workspace.h"
#include "fits_format.h"
#include "frame_rows.h"
#include "ima_format.h"
#include "light_stars.h"
#include "night.h"
#include "night_folder.h"
#include "night_pictures.h"
#include "night_report.h"
#include "output_collisions.h"
#include "progress.h"
#include "raw_decodes.h"
#include "registration_messages.h"
#include "run_warnings.h"
#include "threads.h"
#include "tool_help.h"
#include "tool_warnings.h"
#include "workspace.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <new>

#include <unistd.h>

namespace {

// The thresholds come from the master dark's own levels: a pixel whose dark
// stands ThresholdSigmas robust deviations above the dark's median is
// refused, and one ValeurVeryHotPixelSigmas above it refuses its 7 x 3
// neighbourhood. The deviation is taken as at least one unit, so that the
// quantised darks of an 8-bit camera do not refuse their own noise.
constexpr double ThresholdSigmas = 10.0;
constexpr double VeryHotSigmas = 50.0;
constexpr double SmallestDarkSigma = 1.0;
// Levels at or above the marker are refused pixels (very hot neighbourhoods,
// pixels the flat refuses): no threshold may let them through.
constexpr std::int32_t HighestThreshold = static_cast<std::int32_t>(DefectMarker);

// A list the run writes and reads back itself: a frames' list, the shifts
// or the kept lights.
struct NightList {
  ReplacingFile* file = nullptr;  // nullptr for a list the night has no frames for
  std::string readName;           // the run's own temporary file, which the calibration reads (ReadBackName)
};

// Every output of the run, each written to its own temporary file; all take
// their names together once all are complete (FinishReplacingFiles), so that
// the result folder holds one whole run's files, or the old ones after a
// failure or a kill, whatever other runs do there meanwhile.
struct NightOutputs {
  ReplacingFiles files;  // in the order of OutputNames
  NightList lights;
  NightList darks;
  NightList flats;
  NightList flatDarks;
  NightList bias;
  NightList shifts;
  NightList kept;
  ReplacingFile* fits = nullptr;
  ReplacingFile* ima = nullptr;
  ReplacingFile* tiff = nullptr;
  ReplacingFile* preview = nullptr;
  ReplacingFile* reportText = nullptr;
  ReplacingFile* reportJson = nullptr;
};

struct NightRun {
  NightArguments arguments;
  NightFrames frames;
  std::vector<std::string> flatDarks;  // the frames taken off every flat: flat-darks/, or bias/ without a dark scale
  NightOutputs outputs;
  CalibrationSettings settings;  // the lists and thresholds every pass calibrates with
  // The masters, built once on the canvas of the unshifted lights: the
  // registration calibrates with them, and so does the stack.
  CanvasGeometry mastersGeometry;
  CalibrationWorkspace masters;
  LightCalibration calibration;
  NightSummary summary;
  std::vector<std::string> notes;
  std::vector<std::string> warnings;
  bool noneRegistered = false;
  bool stackTurned = false;  // some registered light is stacked at an angle (StackedAngle not 0)
  std::string refusal;  // why the night cannot be stacked, when no file failed
  std::string optionProblem;  // an option the night folder cannot serve (exit status 1)
};

// A light whose measured angle moves the sensor's corners by less than this,
// in pixels, from none or from a half turn is stacked unturned or half-turned:
// its angle is within the noise of the measure, and the translation's sweeps
// (and rejection) take it.
constexpr double TurnedCornerPixels = 0.1;

// Whether the angle moves a corner of a width x height sensor by TurnedCornerPixels or more.
bool TurnsTheCorners(double angleDegrees, std::int32_t width, std::int32_t height) {
  const double halfDiagonal = 0.5 * std::hypot(static_cast<double>(width), static_cast<double>(height));
  const double turn = std::fabs(std::remainder(angleDegrees, 360.0)) * 3.14159265358979323846 / 180.0;
  return 2.0 * halfDiagonal * std::sin(0.5 * turn) >= TurnedCornerPixels;
}

// The angle a light is stacked at: 0 or 180 within the noise, else as measured.
double StackedAngle(double angleDegrees, std::int32_t width, std::int32_t height) {
  if (!TurnsTheCorners(angleDegrees, width, height)) return 0.0;
  if (!TurnsTheCorners(angleDegrees - 180.0, width, height)) return 180.0;
  return angleDegrees;
}

const char* OrNull(const std::string& list) { return list.empty() ? nullptr : list.c_str(); }

void Say(const std::string& text) {
  ClearProgressLine();
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// The frames taken off every flat: flat-darks/, or without a dark scale
// bias/ when no flat darks were taken; none without flats.
void ChooseFlatDarks(NightRun* run) {
  const NightFrames& frames = run->frames;
  const bool scaled = run->arguments.stacking.calibration.darkScaled;
  run->flatDarks = frames.flatDarks.empty() && !scaled ? frames.bias : frames.flatDarks;
  if (frames.flats.empty() && !run->flatDarks.empty()) {
    run->warnings.push_back("flat-darks/ ou bias/ sans flats/ : ces images ne servent pas");
    run->flatDarks.clear();
  }
}

// A list of frames the run writes into the result folder: its name there,
// its frames and where the run keeps it.
struct FrameList {
  const char* leaf;
  const std::vector<std::string>* names;
  NightList* list;
  bool always;  // written even without frames
};

// The lists of the folder's frames that the run writes: the lights' and the
// darks' always, the others when they have frames.
std::vector<FrameList> FrameListsOf(NightRun* run) {
  const NightFrames& frames = run->frames;
  const bool scaled = run->arguments.stacking.calibration.darkScaled;
  NightOutputs* outputs = &run->outputs;
  static const std::vector<std::string> none;
  const FrameList all[] = {{"ListeImage.txt", &frames.lights, &outputs->lights, true},
                           {"ListeDark.txt", &frames.darks, &outputs->darks, true},
                           {"ListeFlat.txt", &frames.flats, &outputs->flats, false},
                           {"ListeDarkFlat.txt", &run->flatDarks, &outputs->flatDarks, false},
                           {"ListeBias.txt", scaled ? &frames.bias : &none, &outputs->bias, false}};
  std::vector<FrameList> written;
  for (const FrameList& list : all) {
    if (list.always || !list.names->empty()) written.push_back(list);
  }
  return written;
}

// The run's other outputs, in the order they are begun after the frames' lists.
constexpr const char* ShiftsLeaf = "OffSetImage.txt";
constexpr const char* KeptLeaf = "ListeRetenue.txt";
constexpr const char* StackLeaves[] = {"stack.fits", "stack.ima", "stack.tif", "apercu.png", "rapport.txt",
                                       "rapport.json"};

// Every output's name in the result folder, in the order they are begun.
std::vector<std::string> OutputNames(NightRun* run) {
  const std::string& out = run->summary.outputFolder;
  std::vector<std::string> names;
  for (const FrameList& list : FrameListsOf(run)) names.push_back(out + "/" + list.leaf);
  for (const char* leaf : {ShiftsLeaf, KeptLeaf}) names.push_back(out + "/" + leaf);
  for (const char* leaf : StackLeaves) names.push_back(out + "/" + leaf);
  return names;
}

// Every output begun, so that one that cannot be written ends the run before
// any frame is read; the frames' lists written to their temporary files, and
// the calibration's settings naming those.
Failure BeginNightOutputs(NightRun* run) {
  NightOutputs* outputs = &run->outputs;
  const std::vector<std::string> names = OutputNames(run);
  std::vector<ReplacingFile*> files;
  for (const std::string& name : names) {
    ReplacingFile* file = BeginOneOfReplacingFiles(name.c_str(), &outputs->files);
    if (file == nullptr) return FailureOf(FileError::CannotWrite, name.c_str());
    files.push_back(file);
  }
  std::size_t next = 0;
  for (const FrameList& list : FrameListsOf(run)) {
    ReplacingFile* file = files[next++];
    list.list->file = file;
    if (!AppendNameList(file, *list.names) || !ReadBackName(file, &list.list->readName)) {
      return FailureOf(FileError::CannotWrite, file->name.c_str());
    }
  }
  outputs->shifts.file = files[next++];
  outputs->kept.file = files[next++];
  for (ReplacingFile** file : {&outputs->fits, &outputs->ima, &outputs->tiff, &outputs->preview,
                               &outputs->reportText, &outputs->reportJson}) {
    *file = files[next++];
  }
  CalibrationSettings* settings = &run->settings;
  *settings = run->arguments.stacking.calibration;
  settings->lightList = outputs->lights.readName.c_str();
  settings->darkList = outputs->darks.readName.c_str();
  settings->flatList = OrNull(outputs->flats.readName);
  settings->flatDarkList = OrNull(outputs->flatDarks.readName);
  settings->biasList = OrNull(outputs->bias.readName);
  run->summary.darkCount = static_cast<std::int64_t>(run->frames.darks.size());
  run->summary.flatCount = static_cast<std::int64_t>(run->frames.flats.size());
  run->summary.flatDarkCount = static_cast<std::int64_t>(run->flatDarks.size());
  return Failure{};
}

// The list whose temporary file is read by that name; nullptr for any other name.
const NightList* ListReadAs(const NightOutputs& outputs, const std::string& name) {
  for (const NightList* list : {&outputs.lights, &outputs.darks, &outputs.flats, &outputs.flatDarks, &outputs.bias,
                                &outputs.shifts, &outputs.kept}) {
    if (list->file != nullptr && !list->readName.empty() && list->readName == name) return list;
  }
  return nullptr;
}

// The lists by the names they take at the end, where the run reads its own
// temporary files: for the messages and warnings, which name the lists as
// the user finds them.
CalibrationSettings WithFinalListNames(const NightOutputs& outputs, CalibrationSettings settings) {
  for (const char** name : {&settings.lightList, &settings.lightShifts, &settings.darkList, &settings.darkShifts,
                            &settings.flatList, &settings.flatDarkList, &settings.biasList}) {
    const NightList* list = *name == nullptr ? nullptr : ListReadAs(outputs, *name);
    if (list != nullptr) *name = list->file->name.c_str();
  }
  return settings;
}

Failure WithFinalListNames(const NightOutputs& outputs, Failure failure) {
  for (std::string* name : {&failure.name, &failure.otherName}) {
    const NightList* list = ListReadAs(outputs, *name);
    if (list != nullptr) *name = list->file->name;
  }
  return failure;
}

// The master dark's median and robust deviation over the three planes'
// samples of the sensor, the planes on the threads.
void MeasureMasterDark(const FloatImage& darkMask, const CanvasGeometry& geometry, NightThresholds* thresholds) {
  const CanvasArea sensor = SensorArea(geometry);
  const PlaneArea area{sensor.firstColumn, sensor.firstRow, sensor.endColumn, sensor.endRow};
  std::vector<float> samples[PlaneCount];
  for (std::vector<float>& plane : samples) plane.reserve(PlaneSpreadSamples(area));
  PlaneLevels levels[PlaneCount];
  ForEachPart(PlaneCount, ThreadCount(), [&](std::int32_t, std::int64_t p) {
    levels[p] = MeasurePlaneSpread(darkMask, static_cast<int>(p), area, &samples[p]);
  });
  double median = 0.0;
  double sigma = 0.0;
  for (const PlaneLevels& plane : levels) {
    median += plane.median / PlaneCount;
    sigma += plane.sigma / PlaneCount;
  }
  thresholds->darkMedian = median;
  thresholds->darkSigma = sigma;
}

std::int32_t LevelAbove(double median, double sigma, double sigmas) {
  const double level = std::ceil(median + sigmas * std::max(sigma, SmallestDarkSigma));
  return static_cast<std::int32_t>(std::clamp(level, 1.0, static_cast<double>(NoVeryHotLevel)));
}

// The thresholds given, or chosen from the master dark's means (before any
// pixel is very hot); without darks, every level is 0 and only the refused
// markers are refused. Then the masters with those thresholds, ready for the lights.
Failure BuildNightMasters(NightRun* run, const CanvasGeometry& geometry, CalibrationWorkspace* workspace) {
  NightThresholds* t = &run->summary.thresholds;
  t->darks = !run->frames.darks.empty();
  t->thresholdGiven = run->arguments.threshold != 0;
  t->veryHotGiven = run->arguments.veryHotLevel != 0;
  const bool measured = t->darks && !(t->thresholdGiven && t->veryHotGiven);
  if (measured) {
    const Failure failure = BuildMasterDarkMeans(run->settings, geometry, workspace);
    if (Failed(failure)) return failure;
    MeasureMasterDark(workspace->darkMask, geometry, t);
  }
  if (t->darks) {
    t->threshold = std::min(LevelAbove(t->darkMedian, t->darkSigma, ThresholdSigmas), HighestThreshold);
    t->veryHotLevel = LevelAbove(t->darkMedian, t->darkSigma, VeryHotSigmas);
  } else {
    t->threshold = HighestThreshold;
    t->veryHotLevel = NoVeryHotLevel;
  }
  if (t->thresholdGiven) t->threshold = run->arguments.threshold;
  if (t->veryHotGiven) t->veryHotLevel = run->arguments.veryHotLevel;
  run->settings.threshold = t->threshold;
  run->settings.veryHotLevel = t->veryHotLevel;
  Say(ThresholdsLine(*t));
  const Failure failure = measured ? FinishMasterCalibration(run->settings, geometry, workspace)
                                   : BuildMasterCalibration(run->settings, geometry, workspace);
  if (Failed(failure)) return failure;
  run->calibration = ReadyForLights(run->settings, workspace);
  // The bias frames' or flat darks' mean has served.
  workspace->means = FloatImage();
  return Failure{};
}

bool AppendText(ReplacingFile* file, const std::string& text) {
  return AppendToReplacingFile(file, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

double ExposureOf(const std::string& name) {
  StoredImage image;
  if (Failed(OpenStoredImage(name.c_str(), &image))) return -1.0;
  const double seconds = Known(image.capture.exposureSeconds) ? image.capture.exposureSeconds : -1.0;
  CloseStoredImage(&image);
  return seconds;
}

bool IsReferenceName(const NightArguments& arguments, const std::string& name) {
  const std::string reference = arguments.referenceName;
  return name == reference || name == "lights/" + reference;
}

// The reference: --reference's light, or the first light with 3 stars.
Failure FindReference(NightRun* run, const LightCalibration& calibration, LightSearch* search, std::size_t* rank,
                      StarList* stars) {
  std::vector<NightFrame>& frames = run->summary.frames;
  *rank = frames.size();
  for (std::size_t k = 0; k < frames.size() && *rank == frames.size(); ++k) {
    const bool chosen = run->arguments.referenceName != nullptr;
    if (chosen && !IsReferenceName(run->arguments, frames[k].name)) continue;
    ShowLightProgress(static_cast<std::int64_t>(k + 1), frames[k].name.c_str());
    const Failure failure = MeasureReferenceFrame(frames[k].name, calibration, search, stars, &frames[k].registration);
    if (Failed(failure)) return failure;
    if (frames[k].registration.outcome == RegistrationOutcome::Registered) {
      *rank = k;
    } else if (chosen) {
      run->refusal = frames[k].name + " : image de référence inutilisable, " +
                     RefusalReasonText(frames[k].registration.outcome);
      return Failure{};
    }
  }
  if (*rank == frames.size() && run->arguments.referenceName != nullptr && run->refusal.empty()) {
    run->refusal = std::string("--reference ") + run->arguments.referenceName + " : pas une image de lights/";
  }
  return Failure{};
}

// The light against the reference: by the translation's vote over the stars
// of a few strips, then, where that fails (a turned frame) and rotations are
// allowed, by the triangles of the brightest stars of more of the frame;
// either refined on every star of the reference (RefineOnReferenceStars),
// which also refuses a translation that the whole frame shows turned. An
// unturned frame is registered at angle 0.
Failure RegisterNightLight(const std::string& name, const LightCalibration& calibration, LightSearch* search,
                           bool rotations, const StarList& reference, Registration* result) {
  StoredImage image;
  Failure failure = OpenStoredMosaic(name.c_str(), &image);
  if (Failed(failure)) return failure;
  const std::int32_t width = image.layout.width;
  const std::int32_t height = image.layout.height;
  StarList stars;
  failure = FindLightStars(image, calibration, StarsWantedPerFrame, search, &stars);
  if (!Failed(failure)) failure = MatchTranslation(reference, stars, width, height, result);
  if (!Failed(failure)) failure = RefineOnReferenceStars(image, calibration, reference, false, search, result);
  if (!Failed(failure) && rotations && result->outcome != RegistrationOutcome::Registered) {
    failure = FindLightStars(image, calibration, StarsWantedTurned, search, &stars);
    if (!Failed(failure)) failure = MatchRotation(reference, stars, width, height, result);
    if (!Failed(failure)) failure = RefineOnReferenceStars(image, calibration, reference, true, search, result);
  }
  CloseStoredImage(&image);
  return failure;
}

// Every light against the reference; the shift and kept lists written to
// their temporary files for the stack, with the stacked angles when some light is turned by more than the
// noise.
Failure RegisterLights(NightRun* run, const CanvasGeometry& geometry, const LightCalibration& calibration,
                       LightSearch* search) {
  std::vector<NightFrame>& frames = run->summary.frames;
  for (const std::string& name : run->frames.lights) frames.push_back(NightFrame{name, Registration(), false, -1.0});
  std::size_t referenceRank = 0;
  StarList reference;
  Failure failure = FindReference(run, calibration, search, &referenceRank, &reference);
  if (Failed(failure) || !run->refusal.empty()) return failure;
  if (referenceRank < frames.size()) frames[referenceRank].reference = true;
  std::vector<const NightFrame*> registered;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    NightFrame* frame = &frames[k];
    if (referenceRank < frames.size() && !frame->reference) {
      ShowLightProgress(static_cast<std::int64_t>(k + 1), frame->name.c_str());
      failure = RegisterNightLight(frame->name, calibration, search, run->arguments.rotations, reference,
                                   &frame->registration);
      if (Failed(failure)) return failure;
    }
    if (frame->reference) {
      const Registration measured = frame->registration;
      frame->registration = Registration();
      frame->registration.outcome = RegistrationOutcome::Registered;
      frame->registration.starsFound = measured.starsFound;
      frame->registration.matched = measured.matched;
      frame->registration.medianFwhm = measured.medianFwhm;
    }
    if (frame->registration.outcome != RegistrationOutcome::Registered) continue;
    frame->exposureSeconds = ExposureOf(frame->name);
    registered.push_back(frame);
    if (run->arguments.rotations &&
        StackedAngle(frame->registration.angle, geometry.sensorWidth, geometry.sensorHeight) != 0.0) {
      run->stackTurned = true;
    }
  }
  std::string shifts;
  std::string kept;
  for (const NightFrame* frame : registered) {
    char line[96];
    const Registration& r = frame->registration;
    if (run->stackTurned) {
      std::snprintf(line, sizeof line, "%.9g %.9g %.9g\n", static_cast<double>(r.dx), static_cast<double>(r.dy),
                    StackedAngle(r.angle, geometry.sensorWidth, geometry.sensorHeight));
    } else {
      std::snprintf(line, sizeof line, "%.9g %.9g\n", static_cast<double>(r.dx), static_cast<double>(r.dy));
    }
    shifts += line;
    kept += frame->name + "\n";
  }
  run->noneRegistered = RegisteredCount(frames) == 0;
  if (run->noneRegistered) {
    run->refusal = "aucune image de lights/ n'a pu être recalée : la nuit ne peut pas être empilée";
    return Failure{};
  }
  for (const auto& [list, text] : {std::pair{&run->outputs.shifts, &shifts}, std::pair{&run->outputs.kept, &kept}}) {
    if (!AppendText(list->file, *text) || !ReadBackName(list->file, &list->readName)) {
      return FailureOf(FileError::CannotWrite, list->file->name.c_str());
    }
  }
  return Failure{};
}

// Calibration at shift 0 for the registration: the thresholds, then the masters with them.
Failure CalibrateAndRegister(NightRun* run) {
  CanvasGeometry* geometry = &run->mastersGeometry;
  Failure failure = ComputeCanvasGeometry(run->settings, geometry);
  if (Failed(failure)) return failure;
  CalibrationWorkspace* masters = &run->masters;
  failure = AllocateCalibrationWorkspace(*geometry, masters);
  if (Failed(failure)) return failure;
  BeginSweepChecks(SensorArea(*geometry), &masters->scratch);
  StartProgressLine(geometry->lightImageCount);
  failure = BuildNightMasters(run, *geometry, masters);
  if (Failed(failure)) return failure;
  LightSearch search;
  failure = AllocateLightSearch(ThreadCount(), geometry->canvasWidth, geometry->canvasHeight,
                                geometry->longestStoredRow, &search);
  if (Failed(failure)) return failure;
  return RegisterLights(run, *geometry, run->calibration, &search);
}

// The lights' lines, said once their weights are known (or once the night
// is known not to stack).
void SayFrameLines(const NightRun& run) {
  for (const NightFrame& frame : run.summary.frames) Say(FrameLine(frame, run.arguments.rotations));
}

// Each stacked light's weight, as the stacker measured it in the kept list's
// order (1 where it measured none: a run without noise weights), and the
// share of its accepted pixels the rejection left out (none without rejection).
void TakeFrameFigures(const StackerWorkspace& workspace, std::vector<NightFrame>* frames) {
  std::size_t stacked = 0;
  for (NightFrame& frame : *frames) {
    if (frame.registration.outcome != RegistrationOutcome::Registered) continue;
    if (stacked < workspace.levels.size()) frame.weight = workspace.levels[stacked].weight;
    if (stacked < workspace.judgements.size()) {
      const FrameJudgement& judgement = workspace.judgements[stacked];
      const std::int64_t judged = judgement.kept + judgement.left;
      frame.rejectedShare = judged > 0 ? static_cast<double>(judgement.left) / static_cast<double>(judged) : 0.0;
    }
    ++stacked;
  }
}

// The stack's files and the report written to their temporary files, then
// every output of the run put in place together.
Failure WriteStackFiles(NightRun* run, const FloatImage& stack) {
  run->summary.canvasWidth = stack.width;
  run->summary.canvasHeight = stack.height;
  run->summary.levels = MeasureStack(stack);
  const std::string program = std::string("lumnight ") + ProjectVersion();
  NightOutputs* outputs = &run->outputs;
  const StackLevels& levels = run->summary.levels;
  // The first file whose write fails, or none.
  ReplacingFile* const failed =
      !AppendFitsFloatCube(stack, program.c_str(), outputs->fits)             ? outputs->fits
      : !AppendImaImage(stack, outputs->ima)                                  ? outputs->ima
      : !AppendStackTiff(stack, levels, outputs->tiff)                        ? outputs->tiff
      : !AppendStackPreview(stack, levels, outputs->preview)                  ? outputs->preview
      : !AppendText(outputs->reportText, ReportText(run->summary))            ? outputs->reportText
      : !AppendText(outputs->reportJson, ReportJson(run->summary))            ? outputs->reportJson
                                                                              : nullptr;
  if (failed != nullptr) return FailureOf(FileError::CannotWrite, failed->name.c_str());
  std::string failedName;
  if (!FinishReplacingFiles(&outputs->files, &failedName)) return FailureOf(FileError::CannotWrite, failedName.c_str());
  return Failure{};
}

// How the stack was made, for the summary: the rejection and the weights used.
std::string StackingText(const RejectionSettings& used, const CanvasGeometry& geometry) {
  const RejectionMethod method = EffectiveMethod(used, geometry.lightImageCount);
  std::string text = "moyenne pondérée des pixels acceptés, sans rejet";
  if (method != RejectionMethod::None) {
    text = std::string("rejet ") + RejectionMethodName(method) + ", moyenne pondérée des échantillons gardés";
  }
  // Without a method given, rejection starts at FewestRejectionFrames; a method given, at its own fewest.
  const std::int64_t fewest = used.method == RejectionMethod::None ? FewestRejectionFrames : FewestFramesJudged(used);
  if (method == RejectionMethod::None && geometry.lightImageCount < fewest) {
    text += " : il faut au moins " + std::to_string(fewest) + " images";
  }
  if (used.noiseWeights) text += ", chaque image pesée selon le bruit de son fond";
  return text;
}

// Whether the registration's masters serve the stack's canvas: the same
// sensor, so that every kept light meets them where the registration met
// them (only files changed since could make it otherwise).
bool MastersServe(const CanvasGeometry& masters, const CanvasGeometry& stack) {
  return masters.sensorWidth == stack.sensorWidth && masters.sensorHeight == stack.sensorHeight &&
         SameFilter(masters.filter, stack.filter);
}

// The registration's masters, read on the stack's canvas at the shift
// between the two sensors' places; the checks of the masters taken over.
LightCalibration MastersOnStack(const NightRun& run, const CanvasGeometry& stack, SweepChecks* checks) {
  LightCalibration calibration = run.calibration;
  calibration.columnShift = stack.minShiftX - run.mastersGeometry.minShiftX;
  calibration.rowShift = stack.minShiftY - run.mastersGeometry.minShiftY;
  const SweepChecks& built = run.masters.scratch.checks;
  checks->veryHotMarked = built.veryHotMarked;
  checks->refused = built.refused;
  checks->darkMeans = built.darkMeans;
  checks->maskLevels = built.maskLevels;
  return calibration;
}

// The stacker's steps on the kept lights at their measured shifts.
Failure StackKeptLights(NightRun* run) {
  StackerArguments arguments = run->arguments.stacking;
  arguments.calibration = run->settings;
  arguments.calibration.lightList = run->outputs.kept.readName.c_str();
  arguments.calibration.lightShifts = run->outputs.shifts.readName.c_str();
  arguments.calibration.lightRotations = run->stackTurned;
  arguments.output = run->outputs.ima->name.c_str();
  CanvasGeometry geometry;
  ListFindings findings;
  Failure failure = ComputeCanvasGeometry(arguments.calibration, &geometry, &findings);
  if (!run->arguments.rejectionGiven && geometry.lightImageCount >= FewestRejectionFrames) {
    arguments.rejection.method = RejectionMethod::Sigma;
  }
  if (!Failed(failure)) {
    failure = CheckStackerMemory(arguments.rejection, geometry);
  }
  if (Failed(failure)) return failure;
  const bool served = MastersServe(run->mastersGeometry, geometry);
  StackerWorkspace workspace;
  failure = served ? AllocateStackerWorkspaceBesideMasters(geometry, arguments.rejection, &workspace)
                   : AllocateStackerWorkspace(geometry, arguments.rejection, &workspace);
  if (Failed(failure)) return failure;
  SweepScratch* scratch = &workspace.calibration.scratch;
  BeginSweepChecks(SensorArea(geometry), scratch);
  StartProgressLine(geometry.lightImageCount);
  LightCalibration lights;
  if (served) {
    lights = MastersOnStack(*run, geometry, &scratch->checks);
  } else {
    failure = BuildMasterCalibration(arguments.calibration, geometry, &workspace.calibration);
    if (!Failed(failure)) lights = ReadyForLights(arguments.calibration, &workspace.calibration);
  }
  if (!Failed(failure)) failure = StackImages(arguments, geometry, lights, &workspace);
  ClearProgressLine();
  if (Failed(failure)) return failure;
  TakeFrameFigures(workspace, &run->summary.frames);
  run->summary.stacking = StackingText(arguments.rejection, geometry);
  const CalibrationWorkspace& masters = served ? run->masters : workspace.calibration;
  const std::string scaleLine = ChosenDarkScaleLine(arguments.calibration, masters);
  if (!scaleLine.empty()) run->notes.push_back(scaleLine);
  StackerArguments named = arguments;
  named.calibration = WithFinalListNames(run->outputs, arguments.calibration);
  for (const std::vector<std::string>& more : {CalibrationWarnings(named.calibration, masters),
                                               PassWarnings(named, geometry, scratch->checks)}) {
    run->warnings.insert(run->warnings.end(), more.begin(), more.end());
  }
  failure = WriteStackFiles(run, workspace.stackImage);
  if (Failed(failure)) return failure;
  SayFrameLines(*run);
  Say(SummaryText(run->summary));
  return Failure{};
}

// The result folder's absolute name, so that it stays the same once the
// night folder is the working folder.
Failure NameOutputFolder(NightRun* run) {
  std::error_code error;
  const std::filesystem::path out = std::filesystem::absolute(run->arguments.output, error);
  if (error) return FailureOf(FileError::CannotWrite, run->arguments.output.c_str());
  run->summary.outputFolder = out.lexically_normal().string();
  while (run->summary.outputFolder.size() > 1 && run->summary.outputFolder.back() == '/') {
    run->summary.outputFolder.pop_back();
  }
  return Failure{};
}

// The result folder, made when missing.
Failure MakeOutputFolder(const NightRun& run) {
  std::error_code error;
  std::filesystem::create_directories(run.summary.outputFolder, error);
  if (error || !std::filesystem::is_directory(run.summary.outputFolder, error)) {
    return FailureOf(FileError::CannotWrite, run.arguments.output.c_str());
  }
  return Failure{};
}

// What the folder's frames keep an option from serving ("" when nothing).
std::string FolderOptionProblem(const NightRun& run) {
  if (run.arguments.stacking.calibration.darkScaled && run.frames.bias.empty()) {
    return "--dark-scale demande des images d'offset (bias), dans le sous-dossier bias/ de la nuit : il n'y en a "
           "aucune";
  }
  return "";
}

// The frames listed, then every check that can refuse the run before
// anything is written: the options the folder must serve, and no output of
// the run the same file as a frame it reads (a result folder inside lights/
// or darks/, or a link to it). Then the outputs begun, the masters, the
// registration and the stack; the outputs take their names at the end.
Failure StackNight(NightRun* run) {
  Failure failure = NameOutputFolder(run);
  if (Failed(failure)) return failure;
  if (chdir(run->arguments.folder.c_str()) != 0) return FailureOf(FileError::NotFound, run->arguments.folder.c_str());
  // The night's camera raw files are decoded into the night's folder itself,
  // in a hidden folder of the run's own that the listing passes over.
  const RawDecodesScope decodes("./lights");
  ListNightFrames(&run->frames);
  PrintWarnings(run->frames.warnings);
  run->optionProblem = FolderOptionProblem(*run);
  if (!run->optionProblem.empty()) return Failure{};
  if (run->frames.lights.empty()) {
    run->refusal = "lights/ ne contient aucune image lisible : la nuit ne peut pas être empilée";
    return Failure{};
  }
  ChooseFlatDarks(run);
  failure = CheckOutputsApart(AllFrames(run->frames), OutputNames(run));
  if (!Failed(failure)) failure = MakeOutputFolder(*run);
  if (!Failed(failure)) failure = BeginNightOutputs(run);
  if (!Failed(failure)) failure = CalibrateAndRegister(run);
  if (Failed(failure)) return failure;
  if (!run->refusal.empty()) {
    if (run->noneRegistered) SayFrameLines(*run);
    return Failure{};
  }
  return StackKeptLights(run);
}

}  // namespace

int RunNight(int argumentCount, const char* const* arguments) {
  int status = 0;
  if (AnswerNightHelp(argumentCount, arguments, &status)) return status;
  NightRun run;
  if (!ParseNightArguments(argumentCount, arguments, &run.arguments)) return NightRefusedCommandLine;
  run.summary.rotations = run.arguments.rotations;
  const std::string problem = CalibrationOptionsProblem(run.arguments.stacking.calibration);
  if (!problem.empty() && problem.rfind("--dark-scale", 0) != 0) {
    PrintOptionProblem("lumnight", problem);
    return NightRefusedCommandLine;
  }
  const Failure failure = CatchingOutOfMemory([&] { return StackNight(&run); });
  ClearProgressLine();
  if (Failed(failure)) {
    PrintFailure(WithFinalListNames(run.outputs, failure));
    return NightNotStacked;
  }
  if (!run.optionProblem.empty()) {
    PrintOptionProblem("lumnight", run.optionProblem);
    return NightRefusedCommandLine;
  }
  if (!run.refusal.empty()) {
    std::fflush(stdout);
    std::fprintf(stderr, "lumnight : %s\n", run.refusal.c_str());
    return NightNotStacked;
  }
  PrintNotes(run.notes);
  PrintWarnings(run.warnings);
  return NightStacked;
}
