/*
 * Gives every shared behaviour case the same context: a fixed identity, the global script API
 * turned on, and a local grant in window "main" for each listed command. The backend's own
 * additions from `prepare` come last.
 */
#include "driver.hpp"

#include "support/test_pages.hpp"

namespace shellkit::testing {

Context Driver::context(const std::vector<std::string>& commands) {
    Context context;
    context.identity = {.product_name = "Quenmar",
                        .version = {1, 2, 3, "", ""},
                        .identifier = "com.vorlane.shell.behaviour"};
    context.global_script_api = true;
    for (const std::string& command : commands)
        context.commands[command] = {local_grant_for(command, {"main"})};
    prepare(context);
    return context;
}

}  // namespace shellkit::testing
