// Owners for what GLib, GTK and WebKit hand out: one reference or one allocation each, freed
// with the library's own function. Private to the shell's GTK files.
#pragma once

#include <glib-object.h>

#include <memory>
#include <string>

namespace velamor {

template <auto Free>
struct GFree {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

// Owns `T*` and releases it with `Free` (g_bytes_unref, webkit_user_script_unref, …).
template <class T, auto Free>
using GOwned = std::unique_ptr<T, GFree<Free>>;

// Owns one GObject reference (not a floating one: widgets belong to their container).
template <class T>
using GObjectPtr = GOwned<T, g_object_unref>;

// A text GLib allocated.
using GText = GOwned<gchar, g_free>;

// Receives a GError from a call: pass `&error.ptr`.
struct GErrorPtr {
  GError* ptr = nullptr;
  GErrorPtr() = default;
  GErrorPtr(const GErrorPtr&) = delete;
  GErrorPtr& operator=(const GErrorPtr&) = delete;
  ~GErrorPtr() {
    if (ptr) g_error_free(ptr);
  }
  std::string text(const char* fallback) const { return ptr ? ptr->message : fallback; }
};

}  // namespace velamor
