#pragma once
#include "image/pixels.h"
#include "platform/clock.h"
#include <driver/run.h>  // wrong: optimiser includes only image and platform
