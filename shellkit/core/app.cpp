#include "shellkit/app.hpp"

#include <cstdio>
#include <cstdlib>

namespace shellkit {

App::App(Context context, std::vector<Plugin> plugins, CommandHandler command_handler,
         SetupHook setup, WebData web_data, std::unique_ptr<Runtime> runtime)
    : context_(std::move(context)),
      plugins_(std::move(plugins)),
      command_handler_(std::move(command_handler)),
      setup_(std::move(setup)),
      web_data_(web_data),
      runtime_(std::move(runtime)) {}

App::~App() = default;

bool App::has_plugin(std::string_view name) const {
    for (const auto& plugin : plugins_)
        if (plugin.name == name) return true;
    return false;
}

void App::missing_state(const char* type) {
    std::fprintf(stderr, "state of type %s was used before it was managed\n", type);
    std::abort();
}

Result<WindowHandle> App::create_window(const WindowOptions& options) {
    if (options.label.empty()) return fail("a window needs a label");
    if (runtime_->find_window(options.label))
        return fail("a window labelled `" + options.label + "` already exists");
    return runtime_->create_window(*this, options);
}

WindowHandle App::window(std::string_view label) { return runtime_->find_window(label); }

std::vector<std::string> App::window_labels() { return runtime_->window_labels(); }

Result<> App::set_menu(Menu menu, MenuHandler handler) {
    SK_TRY_VOID(runtime_->install_menu(*this, menu));
    menu_ = std::move(menu);
    menu_handler_ = std::move(handler);
    return {};
}

void App::exit(int code) { runtime_->request_exit(*this, code); }

void App::prepare_web_engine() { runtime_->prepare_web_engine(*this); }

Result<> App::spawn_detached(const std::string& program, const std::vector<std::string>& args) {
    return runtime_->spawn_detached(program, args);
}

Result<std::filesystem::path> App::resource_dir() { return runtime_->resource_dir(); }
Result<std::filesystem::path> App::app_data_dir() {
    return runtime_->app_data_dir(context_.identity.identifier);
}
Result<std::filesystem::path> App::executable_path() { return runtime_->executable_path(); }

int App::run(RunEventCallback callback) {
    run_callback_ = std::move(callback);
    return runtime_->run(*this);
}

void App::loop_ready() {
    if (setup_done_) return;
    setup_done_ = true;
    if (setup_) {
        if (auto result = setup_(*this); !result) {
            std::fprintf(stderr, "%s failed to start: %s\n", context_.identity.product_name.c_str(),
                         result.error().text.c_str());
            exit(1);
            return;
        }
    }
    emit(RunEvent{.kind = RunEvent::Kind::Ready});
}

void App::emit(const RunEvent& event) {
    if (run_callback_) run_callback_(*this, event);
}

void App::invoke(const Invocation& invocation, Reply reply) {
    if (auto allowed = check_command(context_.commands, invocation.command, invocation.caller);
        !allowed) {
        reply(std::unexpected(allowed.error().text));
        return;
    }
    if (invocation.command.starts_with("plugin:")) {
        reply(std::unexpected("command " + invocation.command + " is not available"));
        return;
    }
    if (!command_handler_) {
        reply(std::unexpected("command " + invocation.command + " not found"));
        return;
    }
    command_handler_(*this, invocation, std::move(reply));
}

void App::menu_activated(std::string_view id) {
    if (menu_handler_) menu_handler_(*this, id);
}

Builder& Builder::plugin(Plugin plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::on_command(CommandHandler handler) {
    command_handler_ = std::move(handler);
    return *this;
}

Builder& Builder::on_setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

Builder& Builder::web_data(WebData where) {
    web_data_ = where;
    return *this;
}

Result<std::unique_ptr<App>> Builder::build_on(Context context, std::unique_ptr<Runtime> runtime) {
    for (std::size_t i = 0; i < plugins_.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (plugins_[i].name == plugins_[j].name)
                return fail("plug-in " + plugins_[i].name + " is registered twice");
    auto app =
        std::make_unique<App>(std::move(context), std::move(plugins_), std::move(command_handler_),
                              std::move(setup_), web_data_, std::move(runtime));
    SK_TRY_VOID(app->runtime().init(*app));
    return app;
}

}  // namespace shellkit
