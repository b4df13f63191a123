// The shell's children are the platform's child processes: spawned tied to the shell's life,
// polled without blocking, killed and reaped.
#pragma once

#include "shellkit/platform/process.hpp"

namespace quenmar {

using shellkit::platform::ChildProcess;
using shellkit::platform::Command;
using shellkit::platform::ExitStatus;
using shellkit::platform::kill_and_reap;

}  // namespace quenmar
