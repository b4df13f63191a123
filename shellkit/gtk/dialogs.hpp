// Native dialogs and the monitor list: drawn as core asks, answering through the loop.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <vector>

#include "shellkit/backend.hpp"

namespace shellkit::gtk {

void show_message_dialog(const MessageRequest& request, GtkWindow* parent,
                         std::function<void()> dismissed);
void show_file_chooser(const FileDialogRequest& request, GtkWindow* parent,
                       std::function<void(FileDialogAnswer)> answered);
std::vector<Monitor> list_monitors();

}  // namespace shellkit::gtk
