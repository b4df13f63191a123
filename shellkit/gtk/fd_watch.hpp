// Watches on file descriptors, run by the main loop.
#pragma once

#include <glib.h>

#include <functional>
#include <vector>

namespace shellkit::gtk {

// Owns its watches: each calls its callback on the main thread while its descriptor has input
// (until the callback returns false),
// and all of them end when the owner goes, so no callback outlives what it refers to.
class FdWatches {
  public:
    FdWatches() = default;
    ~FdWatches();
    FdWatches(const FdWatches&) = delete;
    FdWatches& operator=(const FdWatches&) = delete;

    void add(int fd, std::function<bool()> on_readable);

  private:
    std::vector<GSource*> sources_;
};

}  // namespace shellkit::gtk
