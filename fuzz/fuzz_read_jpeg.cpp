// libFuzzer target for the JPEG reader (our glue and libjpeg-turbo), from memory and from a file.
#include "fuzz_read_picture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return fuzz_picture::run(data, size, read_jpeg_bytes);
}
