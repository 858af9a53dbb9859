#pragma once
#include "fitting_fast.h"
