#include "driver/batch.h"
#include "platform/files.h"

int main() { return run_batch(exe_folder() + "/DazIruv2/"); }
