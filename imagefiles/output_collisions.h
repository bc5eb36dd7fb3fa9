// Outputs that would destroy an input of their own run, or each other: a run
// checks its names before it reads a frame or writes a byte.
#pragma once

#include "file_errors.h"

#include <string>
#include <vector>

// OutputIsInput (the output's name, then the input's) when an output is the
// same file as an input: the same device and inode, links followed, so that
// another spelling, a hard link or a symbolic link is caught too.
// OutputTwice (the later output, then the earlier) when two outputs would be
// one file: both existing as one file, or one entry of one folder. Outputs
// are taken in order, each against every input, then against those before it.
// Names that do not exist yet collide only with each other.
Failure CheckOutputsApart(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs);
