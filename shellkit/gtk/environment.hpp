// The variables the shell sets for the toolkit and the web engine. The engine's processes inherit
// the shell's environment, which is how they get their share; programs the shell starts for the
// user get the environment the shell was started with. A value the user set is always kept, so
// each of these choices can be overridden from outside.
#pragma once

#include "closures.hpp"

namespace shellkit::gtk {

// Sets `name` to `value` in this process (and so in the engine processes started after it),
// unless the user has set it.
void set_for_shell(const char* name, const char* value);

// This process's environment, as a null-terminated list of "NAME=value" entries, without what
// set_for_shell added.
StrvPtr environment_for_programs();

// While it lives, `name` is `value` unless the user has set it; afterwards it is unset again.
// For what only one step of the shell's own start-up should see.
class TemporaryVariable {
  public:
    TemporaryVariable(const char* name, const char* value);
    ~TemporaryVariable();
    TemporaryVariable(const TemporaryVariable&) = delete;
    TemporaryVariable& operator=(const TemporaryVariable&) = delete;

  private:
    const char* name_;
    bool set_;
};

}  // namespace shellkit::gtk
