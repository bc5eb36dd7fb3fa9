/*
 * Carries a run from the parsed command line to the finished shift list. The master calibration is
 * built first, because its canvas size sets the room for the star search; the outputs are begun
 * next, and the lights are then measured one by one in list order. An AlignerEnd brings back how
 * it went, with either a failure or a refused frame, never both. The outputs are finished only
 * after a pass with neither and are abandoned otherwise. RunAligner turns the result into messages
 * and an exit status.
 */
#include "aligner.h"
#include "calibration_workspace.h"
#include "file_handles.h"
#include "image_lists.h"
#include "light_stars.h"
#include "progress.h"
#include "registration_messages.h"
#include "star_matching.h"
#include "threads.h"
#include "tool_warnings.h"

#include <cstdio>
#include <new>
#include <string>
#include <vector>

namespace {

// How a run ended: a file's failure, a frame that could not be registered
// (or a reference without enough stars), or neither for a completed run.
struct AlignerEnd {
  Failure failure;
  // Empty unless a frame stopped the run; refusal and reference have a meaning only when it is
  // set.
  std::string frame;
  RegistrationOutcome refusal = RegistrationOutcome::Registered;
  bool reference = false;
  std::vector<std::string> notes;     // what the calibration chose
  std::vector<std::string> warnings;  // what the calibration met
};

struct AlignerOutputs {
  ReplacingFile shifts;
  ReplacingFile kept;
  // Set by BeginOutputs when a kept list was named. It guards each use of kept, and also decides
  // whether a refused light is skipped or ends the run.
  bool keeping = false;
};

bool Registered(const Registration& result) { return result.outcome == RegistrationOutcome::Registered; }

// The master dark and flat that lumsum calibrates with, every frame of both
// lists at shift 0, ready for the lights; the canvas is the frames' size.
Failure BuildLightCalibration(const AlignerArguments& arguments, CanvasGeometry* geometry,
                              CalibrationWorkspace* workspace, LightCalibration* calibration) {
  const CalibrationSettings& settings = arguments.calibration;
  // The geometry must come first: the workspace is sized from it and the master calibration is
  // built on it.
  Failure failure = ComputeCanvasGeometry(settings, geometry);
  if (Failed(failure)) return failure;
  failure = AllocateCalibrationWorkspace(*geometry, workspace);
  if (Failed(failure)) return failure;
  StartProgressLine(geometry->lightImageCount);
  failure = BuildMasterCalibration(settings, *geometry, workspace);
  if (Failed(failure)) return failure;
  *calibration = ReadyForLights(settings, workspace);
  return Failure{};
}

// The refused branch is reached only with a kept list, since without one the caller ends the run
// before reporting the frame.
void PrintReportLine(const std::string& name, const Registration& result, bool reference) {
  ClearProgressLine();
  if (reference) {
    std::printf("%s : %d étoiles, référence, dx 0.0000 dy 0.0000, FWHM %.2f px\n", name.c_str(), result.starsFound,
                result.medianFwhm);
  } else if (Registered(result)) {
    std::printf("%s : %d étoiles, %d appariées, dx %.4f dy %.4f, résidu %.3f px, FWHM %.2f px\n", name.c_str(),
                result.starsFound, result.matched, static_cast<double>(result.dx), static_cast<double>(result.dy),
                result.residual, result.medianFwhm);
  } else {
    std::printf("%s : écartée, %s (%d étoiles, %d appariées)\n", name.c_str(), RefusalReasonText(result.outcome),
                result.starsFound, result.matched);
  }
  // Flushed so that each line shows as its frame is done, even when stdout is a pipe or a file.
  std::fflush(stdout);
}

// Adds no line end of its own; the caller's text must hold it.
bool AppendText(ReplacingFile* file, const std::string& text) {
  return AppendToReplacingFile(file, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The shift with enough digits that reading it back gives the same floats.
std::string ShiftLine(const Registration& result) {
  // The longest float in this format, such as -1.23456789e-38, takes 15 characters, so two of them
  // with the space, line end and terminator need 33 of the 64. A shift of 12.5 and -3 gives "12.5
  // -3".
  char line[64];
  std::snprintf(line, sizeof line, "%.9g %.9g\n", static_cast<double>(result.dx), static_cast<double>(result.dy));
  return line;
}

Failure AppendRegistered(const AlignerArguments& arguments, const std::string& name, const Registration& result,
                         AlignerOutputs* outputs) {
  // The shift and the name are appended for the same frame, so line n of one file belongs to line
  // n of the other. A failure between the two ends the run, and both files are abandoned.
  if (!AppendText(&outputs->shifts, ShiftLine(result))) return FailureOf(FileError::CannotWrite, arguments.shiftsOutput);
  if (outputs->keeping && !AppendText(&outputs->kept, name + "\n")) {
    return FailureOf(FileError::CannotWrite, arguments.keptOutput);
  }
  return Failure{};
}

Failure BeginOutputs(const AlignerArguments& arguments, AlignerOutputs* outputs) {
  if (!BeginReplacingFile(arguments.shiftsOutput, &outputs->shifts)) {
    return FailureOf(FileError::CannotWrite, arguments.shiftsOutput);
  }
  outputs->keeping = arguments.keptOutput != nullptr;
  if (outputs->keeping && !BeginReplacingFile(arguments.keptOutput, &outputs->kept)) {
    // The caller returns at once on a failure here and abandons nothing, so the file already begun
    // has to be given up now.
    AbandonReplacingFile(&outputs->shifts);
    return FailureOf(FileError::CannotWrite, arguments.keptOutput);
  }
  return Failure{};
}

void AbandonOutputs(AlignerOutputs* outputs) {
  AbandonReplacingFile(&outputs->shifts);
  if (outputs->keeping) AbandonReplacingFile(&outputs->kept);
}

Failure FinishOutputs(const AlignerArguments& arguments, AlignerOutputs* outputs) {
  if (!FinishReplacingFile(&outputs->shifts)) {
    // Without its shifts the kept list would pair with nothing, so it is dropped as well.
    if (outputs->keeping) AbandonReplacingFile(&outputs->kept);
    return FailureOf(FileError::CannotWrite, arguments.shiftsOutput);
  }
  if (outputs->keeping && !FinishReplacingFile(&outputs->kept)) {
    return FailureOf(FileError::CannotWrite, arguments.keptOutput);
  }
  return Failure{};
}

// The stars of one listed light, and its registration against the reference
// (for the reference itself, its own stars).
Failure MeasureLight(const std::string& name, const LightCalibration& calibration, LightSearch* search, bool isReference,
                     StarList* reference, Registration* result) {
  StoredImage image;
  Failure failure = OpenStoredImage(name.c_str(), &image);
  if (Failed(failure)) return failure;
  StarList stars;
  failure = FindLightStars(image, calibration, isReference, search, isReference ? reference : &stars);
  // Closed before the failure is looked at, so a search that failed does not leave the file open.
  CloseStoredImage(&image);
  if (Failed(failure)) return failure;
  if (!isReference) return MatchTranslation(*reference, stars, image.layout.width, image.layout.height, result);
  *result = Registration();
  // The reference is matched with itself, so all of its stars count as matched.
  result->starsFound = static_cast<std::int32_t>(reference->stars.size());
  result->matched = result->starsFound;
  result->medianFwhm = reference->medianFwhm;
  // Two stars give TooFewStars, three are enough. The caller ends the run on a refused reference.
  result->outcome = reference->stars.size() < 3 ? RegistrationOutcome::TooFewStars : RegistrationOutcome::Registered;
  return Failure{};
}

// Every listed light in order, its report line printed and its shift appended.
AlignerEnd RegisterListedLights(const AlignerArguments& arguments, const LightCalibration& calibration, LightSearch* search,
                                AlignerOutputs* outputs) {
  AlignerEnd end;
  std::FILE* list = nullptr;
  end.failure = OpenList(arguments.calibration.lightList, &list);
  if (Failed(end.failure)) return end;
  // Filled by the first pass of the loop and only read by the later ones, which is why the first
  // light has to succeed.
  StarList reference;
  std::string name;
  std::int64_t listed = 0;
  std::int64_t registered = 0;
  while (ReadNextName(list, &name)) {
    // Counts refused frames too; the value 1 is what marks the reference.
    ++listed;
    ShowLightProgress(listed, name.c_str());
    Registration result;
    end.failure = MeasureLight(name, calibration, search, listed == 1, &reference, &result);
    if (Failed(end.failure)) break;
    // Suppose the fourth light is refused: with a kept list it is reported and skipped, without
    // one the run ends and names it. A refused reference ends the run in both cases, as no other
    // light could be measured.
    if (!Registered(result) && (listed == 1 || !outputs->keeping)) {
      end.frame = name;
      end.refusal = result.outcome;
      end.reference = listed == 1;
      break;
    }
    PrintReportLine(name, result, listed == 1);
    // A skipped frame has its report line but goes into neither file, which keeps their lines
    // paired.
    if (!Registered(result)) continue;
    ++registered;
    end.failure = AppendRegistered(arguments, name, result, outputs);
    if (Failed(end.failure)) break;
  }
  std::fclose(list);
  ClearProgressLine();
  // The total is printed only when the list was read to its end; five lights with one skipped give
  // 4 sur 5.
  if (!Failed(end.failure) && end.frame.empty()) {
    std::printf("Images recalées : %lld sur %lld\n", static_cast<long long>(registered),
                static_cast<long long>(listed));
    std::fflush(stdout);
  }
  return end;
}

AlignerEnd AlignToFiles(const AlignerArguments& arguments) {
  AlignerEnd end;
  CanvasGeometry geometry;
  CalibrationWorkspace workspace;
  LightCalibration calibration;
  end.failure = BuildLightCalibration(arguments, &geometry, &workspace, &calibration);
  if (Failed(end.failure)) return end;
  // Sized for the canvas and the longest stored row, so the lights of the list share one
  // allocation.
  LightSearch search;
  end.failure = AllocateLightSearch(ThreadCount(), geometry.canvasWidth, geometry.canvasHeight,
                                    geometry.longestStoredRow, &search);
  if (Failed(end.failure)) return end;
  AlignerOutputs outputs;
  // Begun only after the calibration and the search have their memory, so the returns above have
  // no output to abandon.
  end.failure = BeginOutputs(arguments, &outputs);
  if (Failed(end.failure)) return end;
  // Replaces the whole of end, so the notes and warnings must be added after this line or they
  // would be lost.
  end = RegisterListedLights(arguments, calibration, &search, &outputs);
  const std::string scaleLine = ChosenDarkScaleLine(arguments.calibration, workspace);
  if (!scaleLine.empty()) end.notes.push_back(scaleLine);
  end.warnings = CalibrationWarnings(arguments.calibration, workspace);
  if (Failed(end.failure) || !end.frame.empty()) {
    AbandonOutputs(&outputs);
    return end;
  }
  end.failure = FinishOutputs(arguments, &outputs);
  return end;
}

void PrintRefusedFrame(const AlignerEnd& end) {
  if (end.reference) {
    std::printf("%s : image de référence inutilisable, %s\n", end.frame.c_str(), RefusalReasonText(end.refusal));
  } else {
    std::printf("%s : impossible à recaler, %s\n", end.frame.c_str(), RefusalReasonText(end.refusal));
  }
  std::fflush(stdout);
}

}  // namespace

int RunAligner(int argumentCount, const char* const* arguments) {
  int status = 0;
  if (AnswerAlignerHelp(argumentCount, arguments, &status)) return status;
  AlignerArguments parsed;
  if (!ParseAlignerArguments(argumentCount, arguments, &parsed)) return 1;
  AlignerEnd end;
  try {
    end = AlignToFiles(parsed);
  } catch (const std::bad_alloc&) {
    // The throw skipped the assignment, so end is still as constructed and its frame is empty;
    // only the failure has to be set.
    end.failure = FailureOf(FileError::OutOfMemory, "");
  }
  if (Failed(end.failure)) {
    ClearProgressLine();
    PrintFailure(end.failure);
    return -1;
  }
  if (!end.frame.empty()) {
    ClearProgressLine();
    PrintRefusedFrame(end);
    return -1;
  }
  // Printed for a completed run only, although AlignToFiles also gathers them for one that a
  // failure or a refused frame stopped.
  PrintNotes(end.notes);
  PrintWarnings(end.warnings);
  return 0;
}
