// The registration tool, lumalign: the command line parsed once into
// AlignerArguments, calibration's steps for the lists, the frames' check and
// the master dark (every frame at shift 0), then each light's stars against
// the reference's (the first light), and the shift list written.
#pragma once

#include "calibration.h"
#include "image.h"
#include "registration_driver.h"

#include <cstdint>

// lumalign ListeImage.txt ListeDark.txt ValeurSeuil ValeurVeryHotPixel
// OffSetImage.txt [ListeRetenue.txt]; the calibration's shift lists are left
// out, every frame at shift 0. With --rotation (calibration.lightRotations)
// each frame's angle is measured too and written after its shift.
struct AlignerArguments {
  CalibrationSettings calibration;
  const char* shiftsOutput = nullptr;
  const char* keptOutput = nullptr;  // nullptr: a frame that cannot be registered ends the run
  const char* referenceName = nullptr;  // --reference: nullptr for the first listed light
};

// The whole run; returns the tool's exit status: 0 for a completed run, 1 for
// a refused command line, -1 after a failure's message.
int RunAligner(int argumentCount, const char* const* arguments);

// "--help", "-h" and "--version" alone: prints the answer and returns true
// with the exit status.
bool AnswerAlignerHelp(int argumentCount, const char* const* arguments, int* exitStatus);

// True when the command line is accepted; otherwise prints the
// "fichier introuvable" lines and the usage text and returns false.
bool ParseAlignerArguments(int argumentCount, const char* const* arguments, AlignerArguments* parsed);
