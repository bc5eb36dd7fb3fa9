#pragma once

#include "bmp_file.h"
#include "fatal.h"
#include "image_kind_probe.h"
#include "ima_file.h"
#include "plane_image.h"
