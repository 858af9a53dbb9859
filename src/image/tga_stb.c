/* stb_image's TGA decoder, compiled here alone: no other format, no stdio, and the largest side
 * it accepts set to ours (tga_max_side in picture.h). */
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_TGA
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_MAX_DIMENSIONS 8192
#include <stb/stb_image.h>
