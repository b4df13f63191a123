/*
 * Wraps file descriptors in GLib unix-fd sources attached to the default main context, each
 * running a heap-held std::function when input arrives. FdWatches keeps every source it creates
 * and destroys and releases them all in its destructor. GtkRuntime::watch_readable forwards to its
 * FdWatches member and never reports a failure.
 */
#include "fd_watch.hpp"

#include <glib-unix.h>

#include "runtime.hpp"

namespace shellkit::gtk {
namespace {

using Callback = std::function<bool()>;

gboolean on_fd_ready(gint, GIOCondition condition, gpointer data) {
    // The callback runs before the condition is checked, so input that arrives together with a
    // hang-up is still read once.
    if (!(*static_cast<Callback*>(data))()) return G_SOURCE_REMOVE;
    // A descriptor that was closed or failed would wake the loop without end.
    if (condition & (G_IO_HUP | G_IO_ERR | G_IO_NVAL)) return G_SOURCE_REMOVE;
    return G_SOURCE_CONTINUE;
}

}  // namespace

FdWatches::~FdWatches() {
    for (GSource* source : sources_) {
        g_source_destroy(source);
        g_source_unref(source);
    }
}

void FdWatches::add(int fd, std::function<bool()> on_readable) {
    GSource* source = g_unix_fd_source_new(fd, G_IO_IN);
    // The destroy notify deletes the heap copy of the callback once the source is done with it.
    g_source_set_callback(source, G_SOURCE_FUNC(on_fd_ready), new Callback(std::move(on_readable)),
                          [](gpointer data) { delete static_cast<Callback*>(data); });
    g_source_attach(source, nullptr);
    // The vector keeps its own reference even after a source removes itself, so the destructor's
    // destroy and unref stay valid.
    sources_.push_back(source);
}

Result<> GtkRuntime::watch_readable(int fd, std::function<bool()> on_readable) {
    fd_watches_.add(fd, std::move(on_readable));
    return {};
}

}  // namespace shellkit::gtk
