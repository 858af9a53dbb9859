// libFuzzer target for the PNG reader (our glue and libspng), from memory and from a file.
#include "fuzz_read_picture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return fuzz_picture::run(data, size, read_png_bytes);
}
