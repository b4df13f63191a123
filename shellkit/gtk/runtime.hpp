// The GTK backend's runtime: the toolkit, the event loop and its signals, the web engine, and
// the shell windows it has made.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "closures.hpp"
#include "fd_watch.hpp"
#include "shellkit/backend.hpp"
#include "web_engine.hpp"

namespace shellkit::gtk {

class ShellWindow;

class GtkRuntime final : public Runtime {
  public:
    GtkRuntime() = default;
    ~GtkRuntime() override;

    Result<> init(AppHost& host) override;
    void run() override;
    void quit() override;
    Result<> post(std::function<void()> task) override;
    Result<std::unique_ptr<NativeWindow>> create_window(const WindowOptions& options,
                                                        WindowHost& host,
                                                        const Menu* menu) override;
    void prepare_web_engine() override;
    Result<> set_session_cookie(const SessionCookie& cookie) override;
    void show_about(const std::string& name, const std::string& version,
                    NativeWindow* parent) override;
    void show_message(const MessageRequest& request, NativeWindow* parent,
                      std::function<void()> dismissed) override;
    void show_file_dialog(const FileDialogRequest& request, NativeWindow* parent,
                          std::function<void(FileDialogAnswer)> answered) override;
    Result<std::vector<Monitor>> monitors() override;

    Result<std::filesystem::path> resource_dir() override;
    Result<std::filesystem::path> app_data_dir(std::string_view identifier) override;
    Result<std::filesystem::path> app_config_dir(std::string_view identifier) override;
    Result<std::filesystem::path> executable_path() override;
    Result<> spawn_detached(const std::string& program,
                            const std::vector<std::string>& args) override;
    Result<> watch_readable(int fd, std::function<void()> on_readable) override;

    AppHost& host() { return *host_; }
    // Whether this webview belongs to one of our windows.
    bool owns_view(WebKitWebView* view) const;
    void forget(const ShellWindow* window);

  private:
    void ensure_web_engine();

    AppHost* host_ = nullptr;
    // The machine's, chosen once as the display is opened.
    WebKitHardwareAccelerationPolicy acceleration_ = WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
    std::optional<WebEngine> engine_;
    // The view that started the first web process ahead of the first window, which takes it over.
    GObjectPtr<WebKitWebView> first_process_view_;
    bool started_windows_ = false;
    MainLoopPtr loop_;
    std::vector<ShellWindow*> windows_;
    FdWatches fd_watches_;
};

}  // namespace shellkit::gtk
