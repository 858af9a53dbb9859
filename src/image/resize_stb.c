/* stb_image_resize's implementation, compiled here alone (fit_picture in picture_read.cpp). */
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>
