// Closures handed to GLib own their payload and free it in their destroy notify.
#pragma once

#include <glib-object.h>

#include <functional>
#include <memory>

#include "shellkit/glib_ptr.hpp"

namespace shellkit::gtk {

using Task = std::function<void()>;

namespace detail {
inline gboolean run_task_once(gpointer data) {
    (*static_cast<Task*>(data))();
    return G_SOURCE_REMOVE;
}
inline void delete_task(gpointer data) { delete static_cast<Task*>(data); }
}  // namespace detail

// Runs the task once when the main loop is idle.
inline guint post_idle(Task task) {
    return g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, detail::run_task_once,
                           new Task(std::move(task)), detail::delete_task);
}

// Runs the task on the main thread once the loop gets to it, before idle work; callable from any
// thread. Never runs it at once, so the caller finishes first.
inline void post_task(Task task) {
    g_idle_add_full(G_PRIORITY_DEFAULT, detail::run_task_once, new Task(std::move(task)),
                    detail::delete_task);
}

// Frees a heap payload of type T given to g_signal_connect_data.
template <class T>
void delete_signal_payload(gpointer data, GClosure*) {
    delete static_cast<T*>(data);
}

using glib::BytesPtr;
using glib::ErrorPtr;
using glib::GlibPtr;
using glib::GObjectPtr;
using glib::MainLoopPtr;
using glib::StringPtr;
using glib::StrvPtr;

}  // namespace shellkit::gtk
