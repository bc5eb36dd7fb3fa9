#include "aligner.h"
#include "calibration_workspace.h"
#include "file_handles.h"
#include "image_lists.h"
#include "light_stars.h"
#include "list_warnings.h"
#include "output_collisions.h"
#include "progress.h"
#include "raw_decodes.h"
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
  std::string frame;
  RegistrationOutcome refusal = RegistrationOutcome::Registered;
  bool reference = false;
  std::vector<std::string> notes;     // what the calibration chose
  std::vector<std::string> warnings;  // what the lists and the calibration met
  ListFindings findings;
};

// The shift list and the kept list, put in place together once both are written.
struct AlignerOutputs {
  ReplacingFiles files;
  ReplacingFile* shifts = nullptr;
  ReplacingFile* kept = nullptr;  // nullptr without a kept list
};

bool Registered(const Registration& result) { return result.outcome == RegistrationOutcome::Registered; }

// The shift list and the kept list, neither of them a list or frame read, nor both one file.
Failure CheckAlignerOutputsApart(const AlignerArguments& arguments) {
  std::vector<std::string> inputs;
  const Failure listed = ListRunInputs(arguments.calibration, &inputs);
  if (Failed(listed)) return listed;
  std::vector<std::string> outputs = {arguments.shiftsOutput};
  if (arguments.keptOutput != nullptr) outputs.push_back(arguments.keptOutput);
  return CheckOutputsApart(inputs, outputs);
}

// What the run will hold against the machine's memory, before any of it is allocated.
Failure CheckAlignerMemory(const CanvasGeometry& geometry) {
  ByteTally held;
  CountAlignerMemory(geometry, &held);
  return FitsPhysicalMemory(held) ? Failure{} : FailureOf(FileError::OutOfMemory, "");
}

// The master dark and flat that lumsum calibrates with, every frame of both
// lists at shift 0, ready for the lights; the canvas is the frames' size. A
// light list without a name is refused: there is nothing to register.
Failure BuildLightCalibration(const AlignerArguments& arguments, CanvasGeometry* geometry,
                              CalibrationWorkspace* workspace, LightCalibration* calibration, ListFindings* findings) {
  const CalibrationSettings& settings = arguments.calibration;
  Failure failure = ComputeCanvasGeometry(settings, geometry, findings);
  if (!Failed(failure)) failure = CheckAlignerMemory(*geometry);
  if (Failed(failure)) return failure;
  if (geometry->lightImageCount == 0) return FailureOf(FileError::EmptyList, settings.lightList);
  failure = AllocateCalibrationWorkspace(*geometry, workspace);
  if (Failed(failure)) return failure;
  StartProgressLine(geometry->lightImageCount);
  failure = BuildMasterCalibration(settings, *geometry, workspace);
  if (Failed(failure)) return failure;
  *calibration = ReadyForLights(settings, workspace);
  return Failure{};
}

// With rotations, the angle follows the shift.
std::string AngleText(const Registration& result, bool rotations) {
  if (!rotations) return "";
  char text[32];
  std::snprintf(text, sizeof text, " angle %.4f°", static_cast<double>(result.angle));
  return text;
}

void PrintReportLine(const std::string& name, const Registration& result, bool reference, bool rotations) {
  ClearProgressLine();
  const std::string angle = AngleText(result, rotations);
  if (reference) {
    std::printf("%s : %d étoiles, référence, dx 0.0000 dy 0.0000%s, FWHM %.2f px\n", name.c_str(), result.starsFound,
                angle.c_str(), result.medianFwhm);
  } else if (Registered(result)) {
    std::printf("%s : %d étoiles, %d appariées, dx %.4f dy %.4f%s, résidu %.3f px, FWHM %.2f px\n", name.c_str(),
                result.starsFound, result.matched, static_cast<double>(result.dx), static_cast<double>(result.dy),
                angle.c_str(), result.residual, result.medianFwhm);
  } else {
    std::printf("%s : écartée, %s (%d étoiles, %d appariées)\n", name.c_str(), RefusalReasonText(result.outcome),
                result.starsFound, result.matched);
  }
  std::fflush(stdout);
}

bool AppendText(ReplacingFile* file, const std::string& text) {
  return AppendToReplacingFile(file, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The shift, and with rotations the angle, with enough digits that reading
// them back gives the same floats.
std::string ShiftLine(const Registration& result, bool rotations) {
  char line[96];
  if (rotations) {
    std::snprintf(line, sizeof line, "%.9g %.9g %.9g\n", static_cast<double>(result.dx), static_cast<double>(result.dy),
                  static_cast<double>(result.angle));
  } else {
    std::snprintf(line, sizeof line, "%.9g %.9g\n", static_cast<double>(result.dx), static_cast<double>(result.dy));
  }
  return line;
}

Failure AppendRegistered(const AlignerArguments& arguments, const std::string& name, const Registration& result,
                         AlignerOutputs* outputs) {
  if (!AppendText(outputs->shifts, ShiftLine(result, arguments.calibration.lightRotations))) {
    return FailureOf(FileError::CannotWrite, arguments.shiftsOutput);
  }
  if (outputs->kept != nullptr && !AppendText(outputs->kept, name + "\n")) {
    return FailureOf(FileError::CannotWrite, arguments.keptOutput);
  }
  return Failure{};
}

// Both begun before any frame is read, so that an output that cannot be
// written ends the run before any work.
Failure BeginOutputs(const AlignerArguments& arguments, AlignerOutputs* outputs) {
  outputs->shifts = BeginOneOfReplacingFiles(arguments.shiftsOutput, &outputs->files);
  if (outputs->shifts == nullptr) return FailureOf(FileError::CannotWrite, arguments.shiftsOutput);
  if (arguments.keptOutput == nullptr) return Failure{};
  outputs->kept = BeginOneOfReplacingFiles(arguments.keptOutput, &outputs->files);
  if (outputs->kept == nullptr) return FailureOf(FileError::CannotWrite, arguments.keptOutput);
  return Failure{};
}

// Whether the calibration refuses every pixel of the sensor, which the
// frames cover at shift 0 from the canvas's first cell.
bool EveryPixelRefused(const LightCalibration& calibration, const CanvasGeometry& geometry) {
  for (std::int32_t y = 0; y < geometry.sensorHeight; ++y) {
    const std::uint8_t* accepted = AcceptedAt(calibration, 0, y);
    for (std::int32_t x = 0; x < geometry.sensorWidth; ++x) {
      if (accepted[x] != 0) return false;
    }
  }
  return true;
}

// The rank (from 1) of the reference in the light list: the first light, or
// the first listed under --reference's name; 0 for an empty list.
Failure FindReference(const AlignerArguments& arguments, std::int64_t* rank, std::string* name) {
  std::FILE* list = nullptr;
  const Failure failure = OpenImageList(arguments.calibration.lightList, &list);
  if (Failed(failure)) return failure;
  *rank = 0;
  std::int64_t listed = 0;
  while (*rank == 0 && ReadNextName(list, name)) {
    ++listed;
    if (arguments.referenceName == nullptr || *name == arguments.referenceName) *rank = listed;
  }
  std::fclose(list);
  return Failure{};
}

// Every listed light in order, its report line printed and its shift
// appended; the reference's stars are found first.
AlignerEnd RegisterListedLights(const AlignerArguments& arguments, const LightCalibration& calibration,
                                bool everyPixelRefused, LightSearch* search, AlignerOutputs* outputs) {
  AlignerEnd end;
  std::int64_t referenceRank = 0;
  std::string referenceName;
  end.failure = FindReference(arguments, &referenceRank, &referenceName);
  if (Failed(end.failure)) return end;
  StarList reference;
  Registration referenceResult;
  if (referenceRank > 0) {
    ShowLightProgress(referenceRank, referenceName.c_str());
    end.failure = MeasureReferenceFrame(referenceName, calibration, search, &reference, &referenceResult);
    if (Failed(end.failure)) return end;
    if (!Registered(referenceResult) && everyPixelRefused) referenceResult.outcome = RegistrationOutcome::EveryPixelRefused;
    if (!Registered(referenceResult)) {
      ClearProgressLine();
      end.frame = referenceName;
      end.refusal = referenceResult.outcome;
      end.reference = true;
      return end;
    }
  }
  std::FILE* list = nullptr;
  end.failure = OpenImageList(arguments.calibration.lightList, &list);
  if (Failed(end.failure)) return end;
  const bool rotations = arguments.calibration.lightRotations;
  std::string name;
  std::int64_t listed = 0;
  std::int64_t registered = 0;
  while (ReadNextName(list, &name)) {
    ++listed;
    const bool isReference = listed == referenceRank;
    Registration result = referenceResult;
    if (!isReference) {
      ShowLightProgress(listed, name.c_str());
      end.failure = RegisterLightFrame(name, calibration, search, rotations, reference, &result);
      if (Failed(end.failure)) break;
    }
    if (!Registered(result) && outputs->kept == nullptr) {
      end.frame = name;
      end.refusal = result.outcome;
      break;
    }
    PrintReportLine(name, result, isReference, rotations);
    if (!Registered(result)) continue;
    ++registered;
    if (isReference) result = Registration();
    end.failure = AppendRegistered(arguments, name, result, outputs);
    if (Failed(end.failure)) break;
  }
  std::fclose(list);
  ClearProgressLine();
  if (!Failed(end.failure) && end.frame.empty()) {
    std::printf("Images recalées : %lld sur %lld\n", static_cast<long long>(registered),
                static_cast<long long>(listed));
    std::fflush(stdout);
  }
  return end;
}

AlignerEnd AlignToFiles(const AlignerArguments& arguments) {
  AlignerEnd end;
  end.failure = CheckAlignerOutputsApart(arguments);
  AlignerOutputs outputs;
  if (!Failed(end.failure)) end.failure = BeginOutputs(arguments, &outputs);
  if (Failed(end.failure)) return end;
  CanvasGeometry geometry;
  CalibrationWorkspace workspace;
  LightCalibration calibration;
  ListFindings findings;
  end.failure = BuildLightCalibration(arguments, &geometry, &workspace, &calibration, &findings);
  end.findings = findings;
  if (Failed(end.failure)) return end;
  LightSearch search;
  end.failure = AllocateLightSearch(ThreadCount(), geometry.canvasWidth, geometry.canvasHeight,
                                    geometry.longestStoredRow, &search);
  if (Failed(end.failure)) return end;
  end = RegisterListedLights(arguments, calibration, EveryPixelRefused(calibration, geometry), &search, &outputs);
  end.findings = findings;
  if (Failed(end.failure) || !end.frame.empty()) return end;
  std::string failedName;
  if (!FinishReplacingFiles(&outputs.files, &failedName)) {
    end.failure = FailureOf(FileError::CannotWrite, failedName.c_str());
    return end;
  }
  const std::string scaleLine = ChosenDarkScaleLine(arguments.calibration, workspace);
  if (!scaleLine.empty()) end.notes.push_back(scaleLine);
  const std::string otherSize = OtherSizeWarning(findings);
  if (!otherSize.empty()) end.warnings.push_back(otherSize);
  for (const std::string& warning : CalibrationWarnings(arguments.calibration, workspace)) end.warnings.push_back(warning);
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

void CountAlignerMemory(const CanvasGeometry& geometry, ByteTally* tally) {
  CountCalibrationWorkspace(geometry, tally);
  CountLightSearch(ThreadCount(), geometry.canvasWidth, geometry.canvasHeight, geometry.longestStoredRow,
                   geometry.tileDecodingBytes, tally);
}

int RunAligner(int argumentCount, const char* const* arguments) {
  int status = 0;
  if (AnswerAlignerHelp(argumentCount, arguments, &status)) return status;
  AlignerArguments parsed;
  if (!ParseAlignerArguments(argumentCount, arguments, &parsed)) return 1;
  AlignerEnd end;
  const RawDecodesScope decodes(parsed.shiftsOutput);
  try {
    end = AlignToFiles(parsed);
  } catch (const std::bad_alloc&) {
    end.failure = FailureOf(FileError::OutOfMemory, "");
  }
  if (Failed(end.failure)) {
    ClearProgressLine();
    PrintFailure(end.failure);
    PrintMissingNameWarning(end.failure, end.findings, "lumalign");
    return -1;
  }
  if (!end.frame.empty()) {
    ClearProgressLine();
    PrintRefusedFrame(end);
    return -1;
  }
  PrintNotes(end.notes);
  PrintWarnings(end.warnings);
  return 0;
}
