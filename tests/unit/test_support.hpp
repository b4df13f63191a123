#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shellkit/app.hpp"
#include "shellkit/headless.hpp"

namespace quenmar::testing {

namespace fs = std::filesystem;

// Sets or unsets an environment variable for the life of the guard.
class EnvGuard {
  public:
    EnvGuard(std::string name, std::optional<std::string> value);
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

  private:
    std::string name_;
    std::optional<std::string> saved_;
};

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// An application on the headless backend, built as the shell builds it.
std::unique_ptr<shellkit::App> make_app(bool test_mode);

// An application built as the shell builds it, with a startup hook that only registers the
// managed state and opens the given windows (a "console" on http://127.0.0.1:4317/ when named;
// any other label on an embedded page). `body` runs once the loop is ready; the loop then
// finishes its queued work and ends. The application is returned for inspection.
inline constexpr std::string_view kConsoleUrl = "http://127.0.0.1:4317/";
std::unique_ptr<shellkit::App> run_app(std::function<void(shellkit::App&)> body,
                                       std::vector<std::string> windows = {"console"});

// Lays out Resources/ as a bundle has it, with a service script from tests/fixtures/services.
fs::path make_resources(const fs::path& root, const std::string& service_fixture = "good.py");

fs::path fixture(const std::string& relative);

std::string read_text(const fs::path& path);

}  // namespace quenmar::testing
