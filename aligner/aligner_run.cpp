#include "aligner.h"
#include "calibration_sequence.h"
#include "file_handles.h"
#include "image_lists.h"
#include "list_warnings.h"
#include "output_collisions.h"
#include "progress.h"
#include "raw_decodes.h"
#include "registration_driver.h"
#include "registration_messages.h"
#include "star_matching.h"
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

// The master dark and flat that lumsum calibrates with, every frame of both
// lists at shift 0, ready for the lights; the canvas is the frames' size. A
// light list without a name is refused: there is nothing to register.
Failure BuildLightCalibration(const AlignerArguments& arguments, CalibrationWorkspace* workspace,
                              CalibratedCanvas* canvas, ListFindings* findings) {
  CalibrationSettings settings = arguments.calibration;
  const CanvasGeometry& geometry = canvas->geometry;
  Failure failure = ComputeCanvasGeometry(settings, &canvas->geometry, findings);
  if (!Failed(failure)) failure = CheckRegistrationMemory(geometry);
  if (!Failed(failure) && geometry.lightImageCount == 0) {
    failure = FailureOf(FileError::EmptyList, arguments.calibration.lightList);
  }
  if (!Failed(failure)) failure = AllocateCalibrationWorkspace(geometry, workspace);
  if (!Failed(failure)) failure = MakeMastersReady(&settings, MastersRequest{}, workspace, canvas);
  return failure;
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

// Adds no line end of its own; the caller's text must hold it.
bool AppendText(ReplacingFile* file, const std::string& text) {
  return AppendToReplacingFile(file, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

Failure AppendRegistered(const AlignerArguments& arguments, const CanvasGeometry& geometry, const std::string& name,
                         const Registration& result, AlignerOutputs* outputs) {
  const std::string line =
      ShiftLine(result, arguments.calibration.lightRotations, geometry.sensorWidth, geometry.sensorHeight);
  if (!AppendText(outputs->shifts, line)) {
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

// The listed lights' names, in list order.
Failure ReadLightNames(const AlignerArguments& arguments, std::vector<std::string>* names) {
  std::FILE* list = nullptr;
  const Failure failure = OpenImageList(arguments.calibration.lightList, &list);
  if (Failed(failure)) return failure;
  std::string name;
  while (ReadNextName(list, &name)) names->push_back(name);
  std::fclose(list);
  return Failure{};
}

// Every listed light in order against the reference (the first light, or
// the first listed under --reference's name; a reference without 3 stars
// ends the run), its report line printed and its shift appended as it is
// registered; without a kept list, the first light that cannot be
// registered ends the run.
AlignerEnd RegisterListedLights(const AlignerArguments& arguments, const CalibratedCanvas& canvas,
                                AlignerOutputs* outputs) {
  AlignerEnd end;
  RegistrationRequest request;
  end.failure = ReadLightNames(arguments, &request.lights);
  if (Failed(end.failure)) return end;
  if (arguments.referenceName != nullptr) request.referenceNames.push_back(arguments.referenceName);
  request.choice = ReferenceChoice::FirstListed;
  const bool rotations = arguments.calibration.lightRotations;
  request.rotations = rotations;
  request.stopAtRefusal = outputs->kept == nullptr;
  std::int64_t registered = 0;
  request.eachLight = [&](const RegisteredLight& light) {
    PrintReportLine(light.name, light.registration, light.reference, rotations);
    if (!Registered(light.registration)) return Failure{};
    ++registered;
    return AppendRegistered(arguments, canvas.geometry, light.name, light.registration, outputs);
  };
  RegistrationEnd registration;
  end.failure = RegisterLights(request, canvas.geometry, canvas.lights, &registration);
  ClearProgressLine();
  if (Failed(end.failure)) return end;
  if (registration.referenceUnusable || registration.stopped) {
    const RegisteredLight& refused =
        registration.lights[registration.referenceUnusable ? registration.reference : registration.stoppedAt];
    end.frame = refused.name;
    end.refusal = refused.registration.outcome;
    end.reference = registration.referenceUnusable;
    return end;
  }
  std::printf("Images recalées : %lld sur %lld\n", static_cast<long long>(registered),
              static_cast<long long>(request.lights.size()));
  std::fflush(stdout);
  return end;
}

AlignerEnd AlignToFiles(const AlignerArguments& arguments) {
  AlignerEnd end;
  end.failure = CheckAlignerOutputsApart(arguments);
  AlignerOutputs outputs;
  if (!Failed(end.failure)) end.failure = BeginOutputs(arguments, &outputs);
  if (Failed(end.failure)) return end;
  CalibrationWorkspace workspace;
  CalibratedCanvas canvas;
  ListFindings findings;
  end.failure = BuildLightCalibration(arguments, &workspace, &canvas, &findings);
  end.findings = findings;
  if (Failed(end.failure)) return end;
  end = RegisterListedLights(arguments, canvas, &outputs);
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

int RunAligner(int argumentCount, const char* const* arguments) {
  int status = 0;
  if (AnswerAlignerHelp(argumentCount, arguments, &status)) return status;
  AlignerArguments parsed;
  if (!ParseAlignerArguments(argumentCount, arguments, &parsed)) return 1;
  const std::vector<std::string> masterNotes = TakeMastersOverLists(&parsed.calibration);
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
  end.notes.insert(end.notes.begin(), masterNotes.begin(), masterNotes.end());
  PrintNotes(end.notes);
  PrintWarnings(end.warnings);
  return 0;
}
