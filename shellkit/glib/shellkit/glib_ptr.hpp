// The one place that owns GLib references: GObjects through GObjectPtr, other GLib types (bytes,
// errors, strings, loops, boxed types) through GlibPtr with their own free function. Used by the
// GTK backend, the build-time tools and the tests alike.
#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace shellkit::glib {

// A move-only strong reference. adopt() takes over a reference the caller already owns (a
// floating one is sunk, so the holder always owns a full reference); ref() adds a reference of
// its own to an object someone else keeps.
template <class T>
class GObjectPtr {
  public:
    GObjectPtr() = default;
    ~GObjectPtr() { reset(); }

    GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    GObjectPtr(const GObjectPtr&) = delete;
    GObjectPtr& operator=(const GObjectPtr&) = delete;

    static GObjectPtr adopt(T* object) {
        if (object && g_object_is_floating(object)) g_object_ref_sink(object);
        return GObjectPtr(object);
    }
    static GObjectPtr ref(T* object) {
        if (object) g_object_ref(object);
        return GObjectPtr(object);
    }

    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

    void reset() {
        if (auto* object = std::exchange(object_, nullptr)) g_object_unref(object);
    }

  private:
    explicit GObjectPtr(T* object) : object_(object) {}
    T* object_ = nullptr;
};

// A holder for a GLib type that is freed by a function of its own.
template <auto Free>
struct FreeWith {
    template <class T>
    void operator()(T* value) const {
        Free(value);
    }
};
template <class T, auto Free>
using GlibPtr = std::unique_ptr<T, FreeWith<Free>>;

using BytesPtr = GlibPtr<GBytes, g_bytes_unref>;
using ErrorPtr = GlibPtr<GError, g_error_free>;
using StringPtr = GlibPtr<char, g_free>;
using MainLoopPtr = GlibPtr<GMainLoop, g_main_loop_unref>;
using StrvPtr = GlibPtr<gchar*, g_strfreev>;

}  // namespace shellkit::glib
