#include "calibration_sequence.h"
#include "fits_format.h"
#include "ima_format.h"
#include "night.h"
#include "night_capture.h"
#include "night_folder.h"
#include "night_pictures.h"
#include "night_report.h"
#include "output_collisions.h"
#include "progress.h"
#include "raw_decodes.h"
#include "registration_driver.h"
#include "registration_messages.h"
#include "tool_help.h"
#include "tool_warnings.h"

#include <cstdio>
#include <filesystem>
#include <limits>
#include <new>

#include <unistd.h>

namespace {

// The thresholds come from the master dark's own levels: a pixel whose dark
// stands ThresholdSigmas robust deviations above the dark's median is
// refused, and one VeryHotSigmas above it refuses its 7 x 3 neighbourhood.
constexpr double ThresholdSigmas = 10.0;
constexpr double VeryHotSigmas = 50.0;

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
  ReplacingFile* darkShifts = nullptr;  // OffSetDark.txt, for lumsum: every dark at 0 0
  KeptMasters masters;  // the masters built from the night's frames
};

// A master given on the command line, by the absolute name the run reads it
// by once the night folder is the working folder, and as given, which the
// messages show.
struct GivenMaster {
  const char* option;
  const char** setting;  // in the run's stacking options
  std::string absolute;
  std::string given;
};

struct NightRun {
  NightArguments arguments;
  NightFrames frames;
  std::vector<std::string> flatDarks;  // the frames taken off every flat: flat-darks/, or else bias/
  NightOutputs outputs;
  CalibrationSettings settings;  // the lists and thresholds every pass calibrates with
  // The masters, built once on the canvas of the unshifted lights: the
  // registration calibrates with them, and so does the stack.
  CalibrationWorkspace mastersWorkspace;
  BuiltMasters masters;  // in mastersWorkspace
  NightSummary summary;
  std::vector<std::string> notes;
  std::vector<std::string> warnings;
  bool noneRegistered = false;
  bool noneSelected = false;  // lights registered, but the selection kept none
  bool stackTurned = false;  // some stacked light is stacked at an angle (StackedAngle not 0)
  std::string refusal;  // why the night cannot be stacked, when no file failed
  std::string optionProblem;  // an option the night folder cannot serve (exit status 1)
  std::string listedPrefix;  // before each frame's name in the lists (ListedNamePrefix)
  NightCaptures captures;  // what every frame's file says of its capture
  bool biasForDarks = false;  // no darks: the bias frames' mean is the master dark
  std::vector<GivenMaster> givenMasters;
  std::string program;  // "lumnight VERSION", the kept masters' CREATOR
};

const char* OrNull(const std::string& list) { return list.empty() ? nullptr : list.c_str(); }

void Say(const std::string& text) {
  ClearProgressLine();
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// The masters given, each by its absolute name, which the report gives: the
// run reads them once the night folder is the working folder.
Failure NameGivenMasters(NightRun* run) {
  CalibrationSettings* settings = &run->arguments.stacking.calibration;
  NightSummary* summary = &run->summary;
  struct MasterOption {
    const char* option;
    const char** setting;
    std::string* reported;  // the report's name of it
  };
  for (const auto& [option, setting, reported] :
       {MasterOption{"--master-dark", &settings->masterDark, &summary->masterDark},
        MasterOption{"--master-flat", &settings->masterFlat, &summary->masterFlat},
        MasterOption{"--master-bias", &settings->masterBias, &summary->masterBias}}) {
    if (*setting == nullptr) continue;
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(*setting, error);
    if (error) return FailureOf(FileError::NotFound, *setting);
    *reported = absolute.lexically_normal().string();
    run->givenMasters.push_back(GivenMaster{option, setting, *reported, *setting});
  }
  for (GivenMaster& master : run->givenMasters) *master.setting = master.absolute.c_str();
  return Failure{};
}

// A failure that names a given master names it as given.
Failure WithGivenMasterNames(const NightRun& run, Failure failure) {
  for (const GivenMaster& master : run.givenMasters) {
    for (std::string* name : {&failure.name, &failure.otherName}) {
      if (*name == master.absolute) *name = master.given;
    }
  }
  return failure;
}

// A master given wins over the frames of its kind in the night folder: they
// are not read, and a note says so. The flats' darks are left to ChooseFlatDarks.
void TakeMastersOverFolders(NightRun* run) {
  NightFrames* frames = &run->frames;
  for (const GivenMaster& master : run->givenMasters) {
    const bool dark = master.setting == &run->arguments.stacking.calibration.masterDark;
    const bool flat = master.setting == &run->arguments.stacking.calibration.masterFlat;
    std::vector<std::string>* replaced = dark ? &frames->darks : flat ? &frames->flats : &frames->bias;
    const char* folder = dark ? "darks/" : flat ? "flats/" : "bias/";
    if (replaced->empty()) continue;
    run->notes.push_back(MasterReplacesNote(master.option, master.given.c_str(),
                                            static_cast<std::int64_t>(replaced->size()), folder));
    replaced->clear();
  }
}

// The master given by that option's setting; nullptr when none was.
const GivenMaster* GivenMasterOf(const NightRun& run, const char* const* setting) {
  for (const GivenMaster& master : run.givenMasters) {
    if (master.setting == setting) return &master;
  }
  return nullptr;
}

// The frames taken off every flat: flat-darks/, or bias/ when no flat
// darks were taken; none without flats.
void ChooseFlatDarks(NightRun* run) {
  const NightFrames& frames = run->frames;
  run->flatDarks = frames.flatDarks.empty() ? frames.bias : frames.flatDarks;
  const GivenMaster* masterFlat = GivenMasterOf(*run, &run->arguments.stacking.calibration.masterFlat);
  if (masterFlat != nullptr && !run->flatDarks.empty()) {
    const char* folder = frames.flatDarks.empty() ? "bias/" : "flat-darks/";
    run->notes.push_back(MasterReplacesNote(masterFlat->option, masterFlat->given.c_str(),
                                            static_cast<std::int64_t>(run->flatDarks.size()), folder));
    run->flatDarks.clear();
  }
  if (frames.flats.empty() && !run->flatDarks.empty()) {
    // Bias frames may serve the dark all the same: as its scale's offset, or as the dark itself.
    const bool biasServes = run->arguments.stacking.calibration.darkScaled || run->biasForDarks;
    if (!frames.flatDarks.empty() || !biasServes) {
      run->warnings.push_back("flat-darks/ ou bias/ sans flats/ : ces images ne servent pas");
    }
    run->flatDarks.clear();
  }
}

// What the files' capture facts change in the calibration, said in notes
// and warnings: with bias frames, darks of another exposure are scaled to
// the lights' (unless --dark-scale is given); without darks the bias frames'
// mean is taken off the lights; with neither, flats would divide the
// sensor's offset, which is taken off where the files state it.
void CalibrateByCaptures(NightRun* run) {
  const NightFrames& frames = run->frames;
  ReadNightCaptures(frames, &run->captures);
  CalibrationSettings* given = &run->arguments.stacking.calibration;
  double lightSeconds = 0.0;
  double darkSeconds = 0.0;
  const double scale = ExposureDarkScale(run->captures, &lightSeconds, &darkSeconds);
  if (!given->darkScaled && !frames.bias.empty() && scale > 0.0) {
    given->darkScaled = true;
    given->darkScale = static_cast<float>(scale);
    run->notes.push_back("échelle du noir choisie : " + Formatted("%.4f", static_cast<double>(given->darkScale)) +
                         " (pose des lights " + Formatted("%g", lightSeconds) + " s sur celle des noirs " +
                         Formatted("%g", darkSeconds) + " s)");
  }
  const std::vector<std::string> warnings = CaptureWarnings(frames, run->captures, given->darkScaled);
  run->warnings.insert(run->warnings.end(), warnings.begin(), warnings.end());
  run->biasForDarks = frames.darks.empty() && given->masterDark == nullptr && !frames.bias.empty() &&
                      !given->darkScaled;
  if (run->biasForDarks) {
    run->notes.push_back("sans noirs, l'offset maître (bias/) est soustrait des lights : leur courant d'obscurité "
                         "y reste");
  }
  const bool darkOrBias = !frames.darks.empty() || !frames.bias.empty() || given->masterDark != nullptr ||
                          given->masterBias != nullptr;
  if (darkOrBias) return;
  const bool flats = !frames.flats.empty() || given->masterFlat != nullptr;
  if (flats) {
    run->warnings.push_back("ni noirs ni bias : l'offset du capteur reste dans les lights et le flat le divise, le "
                            "fond du ciel en devient inégal ; ajoutez des noirs (darks/) ou des bias (bias/)");
  }
  given->lightOffset = static_cast<float>(StatedOffset(run->captures.lights));
  // A master flat was kept as its flats' mean, their offset as it was then.
  if (!frames.flats.empty() && frames.flatDarks.empty() && given->masterFlat == nullptr) {
    const double flatOffset = StatedOffset(run->captures.flats);
    given->flatOffset = flatOffset != 0.0 ? static_cast<float>(flatOffset) : given->lightOffset;
  }
  if (given->lightOffset == 0.0f && given->flatOffset == 0.0f) return;
  std::string note =
      "l'offset que disent les fichiers (PEDESTAL, OFFSET ou le niveau de noir d'un fichier brut) est soustrait : ";
  if (given->lightOffset != 0.0f) note += Formatted("%g", static_cast<double>(given->lightOffset)) + " ADU des lights";
  if (given->lightOffset != 0.0f && given->flatOffset != 0.0f) note += ", ";
  if (given->flatOffset != 0.0f) note += Formatted("%g", static_cast<double>(given->flatOffset)) + " ADU des flats";
  run->notes.push_back(note);
}

// The masters the run builds from the night's frames and keeps in the
// result folder: the dark from darks/, the flat from flats/, the bias
// frames' mean from bias/ when it scales the dark.
struct MasterLeaf {
  const char* leaf;
  ReplacingFile** file;
};

std::vector<MasterLeaf> KeptMasterLeaves(NightRun* run) {
  const NightFrames& frames = run->frames;
  const bool scaled = run->arguments.stacking.calibration.darkScaled;
  KeptMasters* masters = &run->outputs.masters;
  std::vector<MasterLeaf> leaves;
  if (!frames.darks.empty()) leaves.push_back(MasterLeaf{"noir-maitre.fits", &masters->dark});
  if (!frames.flats.empty()) leaves.push_back(MasterLeaf{"flat-maitre.fits", &masters->flat});
  if (scaled && !frames.bias.empty()) leaves.push_back(MasterLeaf{"bias-maitre.fits", &masters->bias});
  return leaves;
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
                           {"ListeBias.txt", scaled || run->biasForDarks ? &frames.bias : &none, &outputs->bias,
                            false}};
  std::vector<FrameList> written;
  for (const FrameList& list : all) {
    if (list.always || !list.names->empty()) written.push_back(list);
  }
  return written;
}

// The run's other outputs, in the order they are begun after the frames' lists.
constexpr const char* DarkShiftsLeaf = "OffSetDark.txt";
constexpr const char* ShiftsLeaf = "OffSetImage.txt";
constexpr const char* KeptLeaf = "ListeRetenue.txt";
constexpr const char* StackLeaves[] = {"stack.fits", "stack.ima", "stack.tif", "apercu.png", "rapport.txt",
                                       "rapport.json"};

// Every output's name in the result folder, in the order they are begun.
std::vector<std::string> OutputNames(NightRun* run) {
  const std::string& out = run->summary.outputFolder;
  std::vector<std::string> names;
  for (const FrameList& list : FrameListsOf(run)) names.push_back(out + "/" + list.leaf);
  for (const char* leaf : {DarkShiftsLeaf, ShiftsLeaf, KeptLeaf}) names.push_back(out + "/" + leaf);
  for (const char* leaf : StackLeaves) names.push_back(out + "/" + leaf);
  for (const MasterLeaf& master : KeptMasterLeaves(run)) names.push_back(out + "/" + master.leaf);
  return names;
}

bool AppendText(ReplacingFile* file, const std::string& text);

// One "0 0" line per dark, so that lumsum reads the darks' list as the masters were built.
bool AppendDarkShifts(ReplacingFile* file, std::size_t darkCount) {
  std::string text;
  for (std::size_t k = 0; k < darkCount; ++k) text += "0 0\n";
  return AppendText(file, text);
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
    if (!AppendNameList(file, *list.names, run->listedPrefix) || !ReadBackName(file, &list.list->readName)) {
      return FailureOf(FileError::CannotWrite, file->name.c_str());
    }
  }
  outputs->darkShifts = files[next++];
  if (!AppendDarkShifts(outputs->darkShifts, run->frames.darks.size())) {
    return FailureOf(FileError::CannotWrite, outputs->darkShifts->name.c_str());
  }
  outputs->shifts.file = files[next++];
  outputs->kept.file = files[next++];
  for (ReplacingFile** file : {&outputs->fits, &outputs->ima, &outputs->tiff, &outputs->preview,
                               &outputs->reportText, &outputs->reportJson}) {
    *file = files[next++];
  }
  for (const MasterLeaf& master : KeptMasterLeaves(run)) {
    *master.file = files[next++];
    run->summary.keptMasters.push_back(master.leaf);
  }
  run->program = std::string("lumnight ") + ProjectVersion();
  outputs->masters.program = run->program.c_str();
  CalibrationSettings* settings = &run->settings;
  *settings = run->arguments.stacking.calibration;
  settings->lightList = outputs->lights.readName.c_str();
  settings->darkList = run->biasForDarks ? outputs->bias.readName.c_str() : outputs->darks.readName.c_str();
  settings->flatList = OrNull(outputs->flats.readName);
  settings->flatDarkList = OrNull(outputs->flatDarks.readName);
  settings->biasList = OrNull(outputs->bias.readName);
  // The bias frames, when they are the flats' darks too, are read once: the
  // calibration then takes the same list for both.
  if (settings->biasList != nullptr && run->frames.flatDarks.empty() && !run->flatDarks.empty()) {
    settings->flatDarkList = settings->biasList;
  }
  settings->kept = outputs->masters;
  settings->flatDarksSource = "sous-dossier flat-darks/ ou bias/ de la nuit";
  TakeMastersOverLists(settings);  // the dark list, empty, that a master dark replaces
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

// The thresholds chosen from the master dark's means whenever there is a
// master dark, which is measured for the report even when both thresholds
// are given; the levels given win over the chosen ones.
ThresholdRule NightThresholdRule(NightRun* run) {
  NightThresholds* t = &run->summary.thresholds;
  t->darks = !run->frames.darks.empty() || run->settings.masterDark != nullptr;
  t->biasOnly = run->biasForDarks;
  t->thresholdGiven = run->arguments.threshold != 0;
  t->veryHotGiven = run->arguments.veryHotLevel != 0;
  ThresholdRule rule;
  rule.choice = t->darks ? ThresholdChoice::FromDark : ThresholdChoice::WithoutDark;
  rule.thresholdSigmas = ThresholdSigmas;
  rule.veryHotSigmas = VeryHotSigmas;
  rule.threshold = run->arguments.threshold;
  rule.veryHotLevel = run->arguments.veryHotLevel;
  return rule;
}

// The thresholds as the rule chose them, for the report and said at once
// (also when the masters fail after the choice); without darks, every
// level is 0 and only the refused markers are refused.
void SayThresholds(NightRun* run, const ChosenThresholds& chosen) {
  NightThresholds* t = &run->summary.thresholds;
  t->threshold = chosen.threshold;
  t->veryHotLevel = chosen.veryHotLevel;
  t->darkMedian = chosen.darkMedian;
  t->darkSigma = chosen.darkSigma;
  Say(ThresholdsLine(*t));
}

bool AppendText(ReplacingFile* file, const std::string& text) {
  return AppendToReplacingFile(file, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The selection's rules over the registered lights' measures: each light
// marked with the rule that leaves it out, if any; those to stack returned
// in the lights' order.
std::vector<NightFrame*> SelectLightsToStack(const SelectionRules& rules, const std::vector<NightFrame*>& registered) {
  std::vector<LightMeasures> measures;
  for (const NightFrame* frame : registered) {
    const Registration& r = frame->registration;
    measures.push_back(LightMeasures{r.medianFwhm, r.medianRoundness, r.starsFound});
  }
  const std::vector<SelectionRule> outcome = SelectLights(rules, measures);
  std::vector<NightFrame*> stacked;
  for (std::size_t k = 0; k < registered.size(); ++k) {
    registered[k]->selection = outcome[k];
    if (outcome[k] == SelectionRule::None) stacked.push_back(registered[k]);
  }
  return stacked;
}

// The shift and kept lists of the stacked lights, written to their
// temporary files for the stack, with the stacked angles when some light is
// turned by more than the noise.
Failure WriteShiftAndKeptLists(NightRun* run) {
  const CanvasGeometry& geometry = run->masters.geometry;
  std::string shifts;
  std::string kept;
  for (const NightFrame& frame : run->summary.frames) {
    if (!Stacked(frame)) continue;
    shifts += ShiftLine(frame.registration, run->stackTurned, geometry.sensorWidth, geometry.sensorHeight);
    kept += run->listedPrefix + frame.name + "\n";
  }
  for (const auto& [list, text] : {std::pair{&run->outputs.shifts, &shifts}, std::pair{&run->outputs.kept, &kept}}) {
    if (!AppendText(list->file, *text) || !ReadBackName(list->file, &list->readName)) {
      return FailureOf(FileError::CannotWrite, list->file->name.c_str());
    }
  }
  return Failure{};
}

// Every light against the reference: --reference's light (by its name in
// lights/ or as listed, "lights/NAME"), or the first light with 3 stars.
// Then the selection's rules over the registered lights, and the stacked
// lights' lists written: the lights the rules leave out are registered but
// not stacked.
Failure RegisterNightLights(NightRun* run) {
  RegistrationRequest request;
  request.lights = run->frames.lights;
  const char* chosen = run->arguments.referenceName;
  if (chosen != nullptr) request.referenceNames = {chosen, run->frames.lightsFolder + "/" + chosen};
  request.choice = ReferenceChoice::FirstWithStars;
  request.rotations = run->arguments.rotations;
  RegistrationEnd end;
  const Failure failure = RegisterLights(request, run->masters.geometry, run->masters.lights, &end);
  if (Failed(failure)) return failure;
  std::vector<NightFrame>& frames = run->summary.frames;
  for (const RegisteredLight& light : end.lights) {
    frames.push_back(NightFrame{light.name, light.registration, light.reference, -1.0});
  }
  if (end.referenceUnusable) {
    const NightFrame& reference = frames[end.reference];
    run->refusal = reference.name + " : image de référence inutilisable, " +
                   RefusalReasonText(reference.registration.outcome);
    return Failure{};
  }
  if (end.referenceNotListed) {
    run->refusal = std::string("--reference ") + chosen + " : pas une image de " + run->frames.lightsFolder + "/";
    return Failure{};
  }
  // The registered lights' exposures, as their files said them before the
  // registration (the captures are in the lights' order, as the frames are).
  std::vector<NightFrame*> registered;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    NightFrame& frame = frames[k];
    if (frame.registration.outcome != RegistrationOutcome::Registered) continue;
    const double seconds = k < run->captures.lights.size() ? run->captures.lights[k].exposureSeconds
                                                               : UnknownCaptureValue;
    frame.exposureSeconds = Known(seconds) ? seconds : -1.0;
    registered.push_back(&frame);
  }
  run->noneRegistered = registered.empty();
  if (run->noneRegistered) {
    run->refusal = "aucune image de " + run->frames.lightsFolder + "/ n'a pu être recalée : la nuit ne peut pas être "
                   "empilée";
    return Failure{};
  }
  const std::vector<NightFrame*> stacked = SelectLightsToStack(run->arguments.selection, registered);
  run->noneSelected = stacked.empty();
  if (run->noneSelected) {
    run->refusal = "la sélection (" + SelectionRulesText(run->arguments.selection) + ") n'a gardé aucune des " +
                   std::to_string(registered.size()) + " images recalées : la nuit ne peut pas être empilée";
    return Failure{};
  }
  const CanvasGeometry& geometry = run->masters.geometry;
  for (const NightFrame* frame : stacked) {
    if (run->arguments.rotations &&
        StackedAngle(frame->registration.angle, geometry.sensorWidth, geometry.sensorHeight) != 0.0) {
      run->stackTurned = true;
    }
  }
  return WriteShiftAndKeptLists(run);
}

// Calibration at shift 0 for the registration, through calibration's
// sequence: what the registration holds checked before anything is
// allocated, the thresholds chosen, then the masters with them; the masters
// are kept for the stack.
Failure CalibrateAndRegister(NightRun* run) {
  MastersRequest request;
  request.thresholds = NightThresholdRule(run);
  CalibratedCanvas canvas;
  Failure failure = ComputeCanvasGeometry(run->settings, &canvas.geometry);
  if (!Failed(failure)) failure = CheckRegistrationMemory(canvas.geometry);
  if (!Failed(failure)) failure = AllocateCalibrationWorkspace(canvas.geometry, &run->mastersWorkspace);
  if (!Failed(failure)) failure = MakeMastersReady(&run->settings, request, &run->mastersWorkspace, &canvas);
  if (canvas.thresholds.chosen) {
    SayThresholds(run, canvas.thresholds);
    Say(GivenMastersLine(run->summary));
  }
  if (Failed(failure)) return failure;
  // The bias frames' or flat darks' mean has served.
  run->mastersWorkspace.means = FloatImage();
  run->masters = BuiltMasters{canvas.geometry, &run->mastersWorkspace, canvas.lights};
  return RegisterNightLights(run);
}

// The lights' lines, said once their weights are known (or once the night
// is known not to stack).
void SayFrameLines(const NightRun& run) {
  for (const NightFrame& frame : run.summary.frames) {
    Say(FrameLine(frame, run.arguments.rotations, run.summary.selection));
  }
}

// Each stacked light's weight, as the stacker measured it in the kept list's
// order (1 where it measured none: a run without noise weights), and the
// share of its accepted pixels the rejection left out (none without rejection).
void TakeFrameFigures(const StackedLights& stacked, std::vector<NightFrame>* frames) {
  std::size_t k = 0;
  for (NightFrame& frame : *frames) {
    if (!Stacked(frame)) continue;
    if (k < stacked.weights.size()) frame.weight = stacked.weights[k];
    if (k < stacked.rejectedShares.size()) frame.rejectedShare = stacked.rejectedShares[k];
    ++k;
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
      !AppendFitsFloatCube(stack, program.c_str(), outputs->fits, StackCards(run->summary.stack)) ? outputs->fits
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

// What the stacked lights' files say together, and how the stack was made,
// for its cards and the report.
void DescribeStack(NightRun* run, const CalibrationSettings& used) {
  std::vector<const CaptureInfo*> stacked;
  const std::vector<NightFrame>& frames = run->summary.frames;
  for (std::size_t k = 0; k < frames.size() && k < run->captures.lights.size(); ++k) {
    if (Stacked(frames[k])) stacked.push_back(&run->captures.lights[k]);
  }
  StackCapture* stack = &run->summary.stack;
  *stack = CaptureOfStack(stacked);
  stack->exposureSeconds = TotalExposure(frames);
  std::string line = ThresholdsLine(run->summary.thresholds);
  line.pop_back();
  stack->history.push_back(line);
  const NightFrames& folder = run->frames;
  std::string calibration = "calibration : ";
  if (used.masterDark != nullptr) {
    calibration += std::string("noir maître ") + used.masterDark;
  } else if (!folder.darks.empty()) {
    calibration += "noir maître de " + std::to_string(folder.darks.size()) + " noirs";
  } else if (run->biasForDarks) {
    calibration += "offset maître de " + std::to_string(folder.bias.size()) + " bias";
  } else {
    calibration += "sans noir";
  }
  if (used.darkScaled) {
    // The masters' scale: with --dark-scale auto, the one their building measured.
    const float scale = run->mastersWorkspace.darkScale;
    calibration += ", échelle du noir " + Formatted("%.4f", static_cast<double>(scale)) + " sur " +
                   (used.masterBias != nullptr ? std::string("l'offset maître ") + used.masterBias
                                               : std::to_string(folder.bias.size()) + " bias");
  }
  if (used.lightOffset != 0.0f) calibration += ", offset " + Formatted("%g", static_cast<double>(used.lightOffset));
  if (used.masterFlat != nullptr) {
    calibration += std::string(", flat maître ") + used.masterFlat;
  } else if (!folder.flats.empty()) {
    calibration += ", flat maître de " + std::to_string(folder.flats.size()) + " flats";
    if (!run->flatDarks.empty()) calibration += " moins " + std::to_string(run->flatDarks.size()) + " noirs de flat";
    if (used.flatOffset != 0.0f) {
      calibration += " moins l'offset " + Formatted("%g", static_cast<double>(used.flatOffset));
    }
  }
  stack->history.push_back(calibration);
  stack->history.push_back(std::string("recalage : ") +
                           (run->arguments.rotations ? "translations et rotations" : "translations seules"));
  stack->history.push_back("empilement : " + run->summary.stacking);
}

// The stacker's steps on the kept lights at their measured shifts, with the
// registration's masters where they serve the stack's canvas.
Failure StackKeptLights(NightRun* run) {
  StackerArguments arguments = run->arguments.stacking;
  arguments.calibration = run->settings;
  arguments.calibration.lightList = run->outputs.kept.readName.c_str();
  arguments.calibration.lightShifts = run->outputs.shifts.readName.c_str();
  arguments.calibration.lightRotations = run->stackTurned;
  arguments.calibration.kept = KeptMasters();  // kept once, from the registration's masters
  arguments.output = run->outputs.ima->name.c_str();
  const CalibrationSettings named = WithFinalListNames(run->outputs, arguments.calibration);
  StackedLights stacked;
  Failure failure = StackListedLights(arguments, run->arguments.rejectionGiven, &run->masters, named, &stacked);
  ClearProgressLine();
  if (Failed(failure)) return failure;
  TakeFrameFigures(stacked, &run->summary.frames);
  run->summary.stacking = StackingText(stacked.rejection, stacked.geometry);
  if (!stacked.darkScaleLine.empty()) run->notes.push_back(stacked.darkScaleLine);
  run->warnings.insert(run->warnings.end(), stacked.warnings.begin(), stacked.warnings.end());
  DescribeStack(run, arguments.calibration);
  failure = WriteStackFiles(run, stacked.stack);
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
  const CalibrationSettings& calibration = run.arguments.stacking.calibration;
  if (calibration.darkScaled && run.frames.bias.empty() && calibration.masterBias == nullptr) {
    return "--dark-scale demande des images d'offset (bias), dans le sous-dossier bias/ de la nuit : il n'y en a "
           "aucune";
  }
  return "";
}

// The frames listed, then every check that can refuse the run before
// anything is written: one subfolder of each kind, the options the folder
// must serve, the calibration frames of the lights' size, and no output of
// the run the same file as a frame it reads (a result folder inside lights/
// or darks/, or a link to it). Then the outputs begun, the masters, the
// registration and the stack; the outputs take their names at the end.
Failure StackNight(NightRun* run) {
  Failure failure = NameOutputFolder(run);
  if (!Failed(failure)) failure = NameGivenMasters(run);
  if (Failed(failure)) return failure;
  if (chdir(run->arguments.folder.c_str()) != 0) return FailureOf(FileError::NotFound, run->arguments.folder.c_str());
  // The night's camera raw files are decoded into the night's folder itself,
  // in a hidden folder of the run's own that the listing passes over.
  const RawDecodesScope decodes("./lights");
  ListNightFrames(run->summary.outputFolder, &run->frames);
  PrintWarnings(run->frames.warnings);
  run->refusal = run->frames.refusal;
  if (!run->refusal.empty()) return Failure{};
  run->optionProblem = FolderOptionProblem(*run);
  if (!run->optionProblem.empty()) return Failure{};
  if (run->frames.lights.empty()) {
    run->refusal = run->frames.lightsFolder + "/ ne contient aucune image lisible : la nuit ne peut pas être empilée";
    return Failure{};
  }
  TakeMastersOverFolders(run);
  run->refusal = OtherSizedFrame(run->frames);
  if (!run->refusal.empty()) return Failure{};
  CalibrateByCaptures(run);
  ChooseFlatDarks(run);
  run->listedPrefix = ListedNamePrefix(&run->warnings);
  std::vector<std::string> inputs = AllFrames(run->frames);
  for (const GivenMaster& master : run->givenMasters) inputs.push_back(master.absolute);
  failure = CheckOutputsApart(inputs, OutputNames(run));
  if (!Failed(failure)) failure = MakeOutputFolder(*run);
  if (!Failed(failure)) failure = BeginNightOutputs(run);
  if (!Failed(failure)) failure = CalibrateAndRegister(run);
  if (Failed(failure)) return failure;
  if (!run->refusal.empty()) {
    if (run->noneRegistered || run->noneSelected) SayFrameLines(*run);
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
  run.summary.selection = run.arguments.selection;
  const std::string problem = CalibrationOptionsProblem(run.arguments.stacking.calibration);
  if (!problem.empty() && problem.rfind("--dark-scale", 0) != 0) {
    PrintOptionProblem("lumnight", problem);
    return NightRefusedCommandLine;
  }
  const Failure failure = CatchingOutOfMemory([&] { return StackNight(&run); });
  ClearProgressLine();
  if (Failed(failure)) {
    PrintFailure(WithGivenMasterNames(run, WithFinalListNames(run.outputs, failure)));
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
