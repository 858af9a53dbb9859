#pragma once
#include "../driver/run.h"  // wrong: platform includes nothing of ours
