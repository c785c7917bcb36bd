// Decodes the built-in PNG icons with libpng's simplified reader, from memory.
#include "platforms/win32/IconImage.hpp"

#include <png.h>

#include <cstring>

#include "resources/icons/IconResources.hpp"

bool LoadIconImage(int id, int pixels, IconImage& out) {
  const Resources::PngBytes* const png = Resources::IconPngFor(id, pixels);
  if (png == nullptr) return false;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png->data, png->size)) return false;
  image.format = PNG_FORMAT_RGBA;
  if (image.width != image.height || image.width == 0) {
    png_image_free(&image);
    return false;
  }
  std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return false;
  }
  out.size = static_cast<int>(image.width);
  out.rgba.swap(rgba);
  return true;
}
