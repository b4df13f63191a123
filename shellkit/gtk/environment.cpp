#include "environment.hpp"

#include <cstdlib>
#include <set>
#include <string_view>

extern char** environ;

namespace shellkit::gtk {
namespace {

// Only ever touched on the main thread, where the environment itself is changed.
std::set<std::string>& set_by_shell() {
    static std::set<std::string> names;
    return names;
}

}  // namespace

void set_for_shell(const char* name, const char* value) {
    if (std::getenv(name)) return;
    setenv(name, value, /*overwrite=*/0);
    set_by_shell().insert(name);
}

std::vector<std::string> environment_for_programs() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        std::string name(text.substr(0, text.find('=')));
        if (!set_by_shell().contains(name)) entries.emplace_back(text);
    }
    return entries;
}

TemporaryVariable::TemporaryVariable(const char* name, const char* value)
    : name_(name), set_(std::getenv(name) == nullptr) {
    if (set_) setenv(name, value, /*overwrite=*/0);
}

TemporaryVariable::~TemporaryVariable() {
    if (set_) unsetenv(name_);
}

}  // namespace shellkit::gtk
