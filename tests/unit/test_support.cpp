/*
 * Provides helpers shared by the unit tests: environment changes undone at scope end, a temporary
 * directory removed with its contents, apps built from the real builder or from a small builder
 * that runs a body once Ready, and a fake resource bundle laid out on disk.
 */
#include "test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "console_commands.hpp"
#include "shell.hpp"
#include "startup.hpp"

namespace quenmar::testing {

EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The old value is saved first so that the destructor can put it back; a nullopt value unsets
    // the variable.
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    if (value)
        setenv(name_.c_str(), value->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

EnvGuard::~EnvGuard() {
    // A variable that was absent before is unset again rather than left at the guard's value.
    if (saved_)
        setenv(name_.c_str(), saved_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

TempDir::TempDir() {
    std::string pattern = "/tmp/quenmar-unit-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place inside pattern's buffer; without a directory no test
    // can run, so failure aborts.
    if (!mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(path_, ignored);
}

std::unique_ptr<shellkit::App> make_app(bool test_mode) {
    auto app = make_builder(test_mode).build(create_context_on_worker());
    if (!app) std::abort();
    return std::move(*app);
}

std::unique_ptr<shellkit::App> run_app(std::function<void(shellkit::App&)> body,
                                       std::vector<std::string> windows) {
    shellkit::Builder builder;
    builder.on_command(handle_console_command);
    // The setup manages only the two states the tests read and creates the windows asked for. The
    // console label gets kConsoleUrl and any other label gets the embedded index.html.
    builder.on_setup([windows](shellkit::App& app) -> shellkit::Result<> {
        app.manage<ServerChild>();
        app.manage<ZoomLevel>();
        for (const auto& label : windows) {
            shellkit::WindowOptions options{.label = label, .content = {}, .title = label};
            if (label == kConsoleLabel)
                options.content = shellkit::ExternalUrl{std::string(kConsoleUrl)};
            else
                options.content = shellkit::EmbeddedPage{"index.html"};
            SK_TRY(app.create_window(options));
        }
        return {};
    });
    auto app = builder.build(create_context_on_worker());
    if (!app) std::abort();
    (*app)->run([&](shellkit::App& app, const shellkit::RunEvent& event) {
        if (event.kind == shellkit::RunEvent::Kind::Ready) body(app);
    });
    return std::move(*app);
}

fs::path fixture(const std::string& relative) { return fs::path(QUENMAR_TEST_FIXTURES) / relative; }

fs::path make_resources(const fs::path& root, const std::string& service_fixture) {
    fs::path resources = root / "Resources";
    fs::create_directories(resources / "vendor/python-runtime/bin");
    fs::create_directories(resources / "vendor/ffmpeg-bin");
    fs::create_directories(resources / "pipeline");
    fs::create_directories(resources / "docs");
    // create_symlink throws if the link already exists, so each call needs a fresh root; ffmpeg
    // and ffprobe are empty placeholder files.
    fs::create_symlink("/usr/bin/python3", resources / "vendor/python-runtime/bin/python3");
    std::ofstream(resources / "vendor/ffmpeg-bin/ffmpeg") << "";
    std::ofstream(resources / "vendor/ffmpeg-bin/ffprobe") << "";
    std::ofstream(resources / "docs/terminology.md") << "# Terms\n";
    fs::copy_file(fixture("services/" + service_fixture), resources / "pipeline/serve.py");
    return resources;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // If the file cannot be opened, nothing is inserted and an empty string is returned.
    text << in.rdbuf();
    return text.str();
}

}  // namespace quenmar::testing
