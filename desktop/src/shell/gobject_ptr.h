// Ownership of GLib objects and GTK top-level widgets in RAII handles.
#pragma once

#include <glib-object.h>
#include <gtk/gtk.h>

#include <memory>

namespace vel::desktop::shell {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
// Owns one reference of a GObject.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes a new reference to `p` (sinking a floating one).
template <class T>
GObjectPtr<T> RefSink(T* p) {
  return GObjectPtr<T>(static_cast<T*>(g_object_ref_sink(p)));
}

struct WidgetDestroy {
  void operator()(GtkWidget* w) const {
    if (w != nullptr) gtk_widget_destroy(w);
  }
};
// Owns a top-level widget, which GTK keeps alive until it is destroyed.
using ToplevelPtr = std::unique_ptr<GtkWidget, WidgetDestroy>;

}  // namespace vel::desktop::shell
