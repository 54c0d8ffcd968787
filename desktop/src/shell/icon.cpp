/*
 * Draws the icon with cairo at the size asked for and hands it out in two forms: a pixbuf, or PNG
 * bytes that can also be written to a file. Both start from DrawSurface, so they show the same
 * picture. The handles free the cairo objects on every way out.
 */
#include "desktop/src/shell/icon.h"

#include <cairo.h>
#include <gdk/gdk.h>

#include <cmath>

#include "platform/files.h"

namespace vel::desktop::shell {
namespace {

struct SurfaceDestroy {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoDestroy {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDestroy>;

SurfacePtr DrawSurface(int size) {
  SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size));
  std::unique_ptr<cairo_t, CairoDestroy> cr(cairo_create(surface.get()));
  double s = size;
  // Measures are shares of the side, so the shape scales: at 64 the corner radius is about 14.
  double r = s * 0.22;
  cairo_new_sub_path(cr.get());
  // Each arc is joined to the previous one by a straight line that cairo adds, which forms the
  // sides.
  cairo_arc(cr.get(), s - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr.get(), s - r, s - r, r, 0, M_PI / 2);
  cairo_arc(cr.get(), r, s - r, r, M_PI / 2, M_PI);
  cairo_arc(cr.get(), r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr.get());
  cairo_set_source_rgb(cr.get(), 0.31, 0.33, 0.86);
  cairo_fill(cr.get());
  cairo_set_source_rgb(cr.get(), 1, 1, 1);
  cairo_set_line_width(cr.get(), s * 0.12);
  cairo_set_line_cap(cr.get(), CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr.get(), CAIRO_LINE_JOIN_ROUND);
  cairo_move_to(cr.get(), s * 0.27, s * 0.30);
  cairo_line_to(cr.get(), s * 0.50, s * 0.72);
  cairo_line_to(cr.get(), s * 0.73, s * 0.30);
  cairo_stroke(cr.get());
  // Finishes pending drawing before the pixels are read elsewhere.
  cairo_surface_flush(surface.get());
  return surface;
}

cairo_status_t AppendBytes(void* closure, const unsigned char* data, unsigned int length) {
  // Cairo may deliver the PNG in several pieces, so each is appended.
  static_cast<Bytes*>(closure)->insert(static_cast<Bytes*>(closure)->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

GObjectPtr<GdkPixbuf> DrawIcon(int size) {
  SurfacePtr surface = DrawSurface(size);
  // The pixbuf has its own pixels, so the surface may go at return.
  return GObjectPtr<GdkPixbuf>(gdk_pixbuf_get_from_surface(surface.get(), 0, 0, size, size));
}

Result<Bytes> IconPng(int size) {
  SurfacePtr surface = DrawSurface(size);
  Bytes png;
  cairo_status_t status = cairo_surface_write_to_png_stream(surface.get(), AppendBytes, &png);
  if (status != CAIRO_STATUS_SUCCESS) return Errorf("icono: {}", cairo_status_to_string(status));
  return png;
}

std::string IconFile(const std::string& dir) { return platform::JoinPath(dir, "velatra.png"); }

Error WriteIconFile(const std::string& dir) {
  // Encoded first, so a failed drawing creates no folder.
  VEL_ASSIGN_OR_RETURN(Bytes png, IconPng(64));
  VEL_TRY(platform::MkdirAll(dir));
  return platform::WriteFileAtomic(IconFile(dir), png, 0644);
}

}  // namespace vel::desktop::shell
