#pragma once

#include "shellkit/context.hpp"

namespace quenmar {

// Defined by the source that shellkit-codegen writes from config/shell.json at build time.
shellkit::Result<shellkit::Context> generated_context();

}  // namespace quenmar
