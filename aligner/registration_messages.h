// What the registration report says about a frame, in French.
#pragma once

#include "star_matching.h"

// Why a frame was left out; an empty text for a registered one.
const char* RefusalReasonText(RegistrationOutcome outcome);
