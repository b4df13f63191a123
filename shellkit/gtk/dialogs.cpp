/*
 * Shows modal GTK message and file dialogs without blocking, and lists the display's monitors.
 * Each dialog gets a heap Pending state shared by its "response" and "destroy" handlers, and
 * whichever handler runs first gives the answer. A response destroys the dialog, so its "destroy"
 * handler then finds the answer already given. A dialog destroyed without a response, as when its
 * parent closes, answers as cancelled. Callbacks reach the caller later through the main loop,
 * never from inside a signal handler.
 */
#include "dialogs.hpp"

#include <memory>

#include "closures.hpp"

namespace shellkit::gtk {
namespace {

// A dialog answers once: by its response, or, when it goes without one (its parent closed), as
// cancelled.
template <class Answer>
struct Pending {
    std::function<void(Answer)> answer;
    bool answered = false;

    // The callback is copied into the posted task rather than reached through this state, which
    // may be freed with the dialog before the task runs.
    void give(Answer value) {
        if (answered) return;
        answered = true;
        // The page hears the answer from the loop, after the dialog has gone.
        post_task(
            [answer = answer, value = std::move(value)]() mutable { answer(std::move(value)); });
    }
};

// Info, and any value outside the listed cases, falls through to GTK_MESSAGE_INFO.
GtkMessageType message_type(MessageKind kind) {
    switch (kind) {
        case MessageKind::Warning:
            return GTK_MESSAGE_WARNING;
        case MessageKind::Error:
            return GTK_MESSAGE_ERROR;
        case MessageKind::Info:
            break;
    }
    return GTK_MESSAGE_INFO;
}

// The dialog is always modal. With a parent, it stays above it and is destroyed along with it,
// which answers through the "destroy" handler.
void attach(GtkWidget* dialog, GtkWindow* parent) {
    if (parent) {
        gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
        gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    }
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
}

// Each filename from GTK is a newly allocated string, freed after it is copied into a path; an
// empty selection is reported like a cancel.
FileDialogAnswer chosen(GtkFileChooser* chooser) {
    std::vector<std::filesystem::path> paths;
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* item = files; item; item = item->next) {
        paths.emplace_back(static_cast<const char*>(item->data));
        g_free(item->data);
    }
    g_slist_free(files);
    if (paths.empty()) return std::nullopt;
    return paths;
}

}  // namespace

void show_message_dialog(const MessageRequest& request, GtkWindow* parent,
                         std::function<void()> dismissed) {
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, message_type(request.kind),
                                               GTK_BUTTONS_OK, "%s", request.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    attach(dialog, parent);
    using State = Pending<bool>;
    // The bool carries nothing; it only lets both handlers share Pending, so dismissed runs once
    // whether the OK button or a destroy closes the dialog.
    auto* state = new State{[dismissed = std::move(dismissed)](bool) { dismissed(); }};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkWidget* widget, int, State* state) {
                         state->give(true);
                         gtk_widget_destroy(widget);
                     }),
                     state);
    // This connection owns the state: its destroy notify deletes it, which is why the "response"
    // connection above is made without one.
    g_signal_connect_data(dialog, "destroy",
                          G_CALLBACK(+[](GtkWidget*, State* state) { state->give(true); }), state,
                          delete_signal_payload<State>, GConnectFlags{});
    gtk_window_present(GTK_WINDOW(dialog));
}

void show_file_chooser(const FileDialogRequest& request, GtkWindow* parent,
                       std::function<void(FileDialogAnswer)> answered) {
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* accept = "_Open";
    if (request.kind == FileDialogRequest::Kind::OpenFolders) {
        action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
        accept = "_Select";
    } else if (request.kind == FileDialogRequest::Kind::Save) {
        action = GTK_FILE_CHOOSER_ACTION_SAVE;
        accept = "_Save";
    }
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(request.title.c_str(), parent, action, "_Cancel",
                                    GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    attach(dialog, parent);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    // Multiple selection is never offered when saving, whatever the request asks.
    gtk_file_chooser_set_select_multiple(
        chooser, request.multiple && request.kind != FileDialogRequest::Kind::Save);
    if (request.kind == FileDialogRequest::Kind::Save) {
        // GTK asks before replacing an existing file.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!request.suggested_name.empty())
            gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
    }
    if (!request.start_folder.empty())
        gtk_file_chooser_set_current_folder(chooser, request.start_folder.c_str());
    for (const FileFilter& wanted : request.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, wanted.name.c_str());
        for (const std::string& pattern : wanted.patterns)
            gtk_file_filter_add_pattern(filter, pattern.c_str());
        // The chooser takes the floating reference.
        gtk_file_chooser_add_filter(chooser, filter);
    }

    using State = Pending<FileDialogAnswer>;
    auto* state = new State{std::move(answered)};
    g_signal_connect(
        dialog, "response", G_CALLBACK(+[](GtkWidget* widget, int response, State* state) {
            // Any response other than accept, including closing the window, answers nullopt.
            state->give(response == GTK_RESPONSE_ACCEPT ? chosen(GTK_FILE_CHOOSER(widget))
                                                        : std::nullopt);
            gtk_widget_destroy(widget);
        }),
        state);
    g_signal_connect_data(dialog, "destroy",
                          G_CALLBACK(+[](GtkWidget*, State* state) { state->give(std::nullopt); }),
                          state, delete_signal_payload<State>, GConnectFlags{});
    gtk_window_present(GTK_WINDOW(dialog));
}

std::vector<Monitor> list_monitors() {
    std::vector<Monitor> monitors;
    GdkDisplay* display = gdk_display_get_default();
    // Without a default display, the list is empty.
    if (!display) return monitors;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle area, work;
        gdk_monitor_get_geometry(monitor, &area);
        gdk_monitor_get_workarea(monitor, &work);
        const char* model = gdk_monitor_get_model(monitor);
        // Monitors without a model name are numbered from one, as "monitor 1"; GDK's integer scale
        // factor becomes a double.
        monitors.push_back(Monitor{
            .name = model ? model : "monitor " + std::to_string(i + 1),
            .area = {area.x, area.y, area.width, area.height},
            .work_area = {work.x, work.y, work.width, work.height},
            .scale_factor = static_cast<double>(gdk_monitor_get_scale_factor(monitor)),
            // Without a primary monitor (a bare X server) the first one stands in.
            .primary = primary ? monitor == primary : i == 0,
        });
    }
    return monitors;
}

}  // namespace shellkit::gtk
