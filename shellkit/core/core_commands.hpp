// The framework's own page commands that core answers: application information, read-only
// window queries, events between pages, and paths. See shellkit/README.md.
#pragma once

#include "shellkit/app.hpp"

namespace shellkit {

inline constexpr const char kFrameworkVersion[] = "0.1.0";

// Answers the call and returns true when it is one of core's commands; false otherwise.
bool run_core_command(App& app, const Invocation& call, Reply& reply);

}  // namespace shellkit
