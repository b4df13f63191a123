#include "environment.hpp"

#include <cstdlib>
#include <set>
#include <string>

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
    setenv(name, value, /*overwrite=*/1);
    set_by_shell().insert(name);
}

StrvPtr environment_for_programs() {
    gchar** entries = g_get_environ();
    for (const std::string& name : set_by_shell())
        entries = g_environ_unsetenv(entries, name.c_str());
    return StrvPtr(entries);
}

TemporaryVariable::TemporaryVariable(const char* name, const char* value)
    : name_(name), set_(std::getenv(name) == nullptr) {
    if (set_) setenv(name, value, /*overwrite=*/0);
}

TemporaryVariable::~TemporaryVariable() {
    if (set_) unsetenv(name_);
}

}  // namespace shellkit::gtk
