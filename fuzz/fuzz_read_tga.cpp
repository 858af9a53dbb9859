// libFuzzer target for the TGA reader (our glue and stb_image), from memory and from a file.
#include "fuzz_read_picture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return fuzz_picture::run(data, size, read_tga_bytes);
}
