// The stacker's warnings: what the lists and the passes showed that a run
// completes with although it seldom gives the picture wanted. Each is one
// line for PrintWarning, without its "attention : ".
#pragma once

#include "frame_sweeps.h"
#include "stacker.h"

#include <string>
#include <vector>

// A pass refusing more than this share of the lights' pixels is worth a warning.
constexpr double MostPixels = 0.5;

// Shift lists cut short by text, shift lists of another length than their
// image lists, images of different sizes, an output name for another format.
std::vector<std::string> ListWarnings(const StackerArguments& arguments, const CanvasGeometry& geometry,
                                      const ListFindings& findings);

// Most of the dark mask very hot, most light pixels refused, a master dark
// brighter than the lights.
std::vector<std::string> PassWarnings(const StackerArguments& arguments, const CanvasGeometry& geometry,
                                      const SweepChecks& checks);

// A listed name missing from the working folder but found beside its list; "" otherwise.
std::string MissingNameWarning(const ListFindings& findings);
