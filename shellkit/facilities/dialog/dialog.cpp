// The dialog facility: core reads and checks the page's arguments, the backend draws the dialog,
// and core shapes the answer the page gets.
#include <algorithm>

#include "shellkit/arguments.hpp"
#include "shellkit/ascii.hpp"
#include "shellkit/plugins.hpp"

namespace shellkit::plugins {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// "kind" is optional and defaults to "info"; any other string is refused with the three allowed
// kinds named.
Result<MessageKind> message_kind(const Invocation& call) {
    auto kind = SK_TRY(optional_string_argument(call, "kind")).value_or("info");
    if (kind == "info") return MessageKind::Info;
    if (kind == "warning") return MessageKind::Warning;
    if (kind == "error") return MessageKind::Error;
    return std::unexpected(
        argument_error(call, "kind", "must be one of \"info\", \"warning\", \"error\""));
}

// [{name, extensions: ["mov", "mp4"]}]: each extension is matched case-insensitively by the
// dialog, so "mov" also shows "CLIP.MOV".
Result<std::vector<FileFilter>> filters_argument(const Invocation& call) {
    std::vector<FileFilter> filters;
    auto found = call.args.find("filters");
    // Absent or null filters mean no filter, which is an empty list.
    if (found == call.args.end() || found->is_null()) return filters;
    auto bad = [&] {
        return std::unexpected(argument_error(
            call, "filters", "must be a list of {name, extensions} with a list of extensions"));
    };
    // Filters that are present but not a list, such as a single object, are refused.
    if (!found->is_array()) return bad();
    for (const json& entry : *found) {
        // value() gives null for a missing key, so a missing name or extensions list fails the
        // type check.
        if (!entry.is_object() || !entry.value("name", json()).is_string() ||
            !entry.value("extensions", json()).is_array())
            return bad();
        FileFilter filter{entry["name"].get<std::string>(), {}};
        for (const json& extension : entry["extensions"]) {
            if (!extension.is_string()) return bad();
            std::string text = extension.get<std::string>();
            // One leading dot is dropped, so ".mov" equals "mov"; a lone "." then becomes empty
            // and is refused.
            if (text.starts_with('.')) text.erase(0, 1);
            if (text.empty() || text.find('/') != std::string::npos) return bad();
            // "*" shows every file; otherwise each letter matches both cases: "mov" becomes
            // "*.[mM][oO][vV]".
            if (text == "*") {
                // A bare "*" matches every file name, with or without an extension.
                filter.patterns.emplace_back("*");
                continue;
            }
            std::string pattern("*.");
            for (char c : text) {
                // Glob characters are refused, so an extension matches only its own characters.
                if (c == '[' || c == ']' || c == '?' || c == '*') return bad();
                if (ascii_lower(c) != ascii_upper(c)) {
                    pattern.push_back('[');
                    pattern.push_back(ascii_lower(c));
                    pattern.push_back(ascii_upper(c));
                    pattern.push_back(']');
                } else {
                    // Non-letters are copied as they are: "mp4" becomes "*.[mM][pP]4".
                    pattern.push_back(c);
                }
            }
            filter.patterns.push_back(pattern);
        }
        // A filter whose extensions list is empty is refused.
        if (filter.patterns.empty()) return bad();
        filters.push_back(std::move(filter));
    }
    return filters;
}

// A start folder must be absolute; one that does not exist (any more) is left to the dialog's
// own choice rather than failing the call.
Result<fs::path> start_folder_argument(const Invocation& call) {
    // A missing start folder gives an empty path; a relative one is refused even when it exists.
    auto folder = SK_TRY(optional_string_argument(call, "start_folder"));
    if (!folder) return fs::path();
    fs::path path(*folder);
    if (!path.is_absolute())
        return std::unexpected(argument_error(call, "start_folder", "must be an absolute path"));
    std::error_code ec;
    // Any error from is_directory also gives an empty path, the same as a missing folder.
    return fs::is_directory(path, ec) ? path : fs::path();
}

Result<FileDialogRequest> open_request(const Invocation& call) {
    SK_TRY_VOID(
        known_options_only(call, {"folders", "multiple", "title", "start_folder", "filters"}));
    FileDialogRequest request;
    bool folders = SK_TRY(optional_bool_argument(call, "folders")).value_or(false);
    request.kind =
        folders ? FileDialogRequest::Kind::OpenFolders : FileDialogRequest::Kind::OpenFiles;
    // multiple defaults to false, so an open dialog picks one item unless asked otherwise.
    request.multiple = SK_TRY(optional_bool_argument(call, "multiple")).value_or(false);
    request.title =
        SK_TRY(optional_string_argument(call, "title"))
            .value_or(folders ? (request.multiple ? "Choose Folders" : "Choose a Folder")
                              : (request.multiple ? "Open Files" : "Open a File"));
    request.start_folder = SK_TRY(start_folder_argument(call));
    request.filters = SK_TRY(filters_argument(call));
    // Choosing folders with filters is refused, even when the filters themselves are valid.
    if (folders && !request.filters.empty())
        return std::unexpected(argument_error(call, "filters", "cannot be used to choose folders"));
    return request;
}

Result<FileDialogRequest> save_request(const Invocation& call) {
    SK_TRY_VOID(known_options_only(call, {"title", "start_folder", "filters", "suggested_name"}));
    FileDialogRequest request;
    request.kind = FileDialogRequest::Kind::Save;
    request.title = SK_TRY(optional_string_argument(call, "title")).value_or("Save");
    request.start_folder = SK_TRY(start_folder_argument(call));
    request.filters = SK_TRY(filters_argument(call));
    // The suggested name defaults to empty; a name holding '/' is refused.
    request.suggested_name = SK_TRY(optional_string_argument(call, "suggested_name")).value_or("");
    if (request.suggested_name.find('/') != std::string::npos)
        return std::unexpected(
            argument_error(call, "suggested_name", "must be a file name, not a path"));
    return request;
}

// Single choices answer a path, multiple ones a list; a cancelled dialog answers null.
json shape_answer(const FileDialogRequest& request, const FileDialogAnswer& answer) {
    if (!answer || answer->empty()) return nullptr;
    // A single choice answers with the first path even when the dialog returned more.
    if (!request.multiple) return answer->front().string();
    json paths = json::array();
    // Several choices give a list of path strings in the dialog's order.
    for (const auto& path : *answer) paths.push_back(path.string());
    return paths;
}

void handle(App& app, const Invocation& call, Reply reply) {
    // The dialog is tied to the caller's window, looked up by its label.
    auto window = app.window(call.caller.window_label);
    // Every failure settles the reply with an error instead of a value.
    auto fail_with = [&](const Error& error) { settle(reply, Result<>(std::unexpected(error))); };
    if (call.command == "dialog.message") {
        if (auto known = known_options_only(call, {"message", "title", "kind"}); !known)
            return fail_with(known.error());
        // Arguments are all read before anything is shown, and the first one that fails answers
        // the page.
        MessageRequest request;
        auto message = string_argument(call, "message");
        if (!message) return fail_with(message.error());
        auto title = optional_string_argument(call, "title");
        if (!title) return fail_with(title.error());
        auto kind = message_kind(call);
        if (!kind) return fail_with(kind.error());
        request.message = *message;
        // Without a title, the product name from the app's identity is used.
        request.title = title->value_or(app.context().identity.product_name);
        request.kind = *kind;
        // The page gets null when show_message calls back.
        app.show_message(request, window.get(), [reply] { reply(nullptr); });
        return;
    }
    // Any command other than dialog.message and dialog.save is read as an open request,
    // dialog.open included.
    auto request = call.command == "dialog.save" ? save_request(call) : open_request(call);
    if (!request) return fail_with(request.error());
    // The request is copied in so that shape_answer still knows whether several paths were asked
    // for when the dialog answers.
    app.show_file_dialog(*request, window.get(),
                         [reply, request = *request](FileDialogAnswer answer) {
                             reply(shape_answer(request, answer));
                         });
}

}  // namespace

// Unlike the message call, open and save pass the page's options object itself as the arguments,
// and that is where open_request and save_request read their keys.
Plugin dialog() {
    return Plugin{
        .name = std::string(kDialog),
        .script = R"JS(
Object.defineProperty(window.__SHELLKIT__, 'dialog', { enumerable: true, value: Object.freeze({
  message: (message, options) => window.__SHELLKIT__.core.invoke('dialog.message', Object.assign({}, options || {}, { message })),
  open: (options) => window.__SHELLKIT__.core.invoke('dialog.open', options || {}),
  save: (options) => window.__SHELLKIT__.core.invoke('dialog.save', options || {}),
}) });
)JS",
        .calls = {"message", "open", "save"},
        .handler = handle,
    };
}

}  // namespace shellkit::plugins
