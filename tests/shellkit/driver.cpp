#include "driver.hpp"

namespace shellkit::testing {

Context Driver::context(const std::vector<std::string>& commands) {
    Context context;
    context.identity = {.product_name = "Quenmar",
                        .version = {1, 2, 3, "", ""},
                        .identifier = "com.vorlane.shell.behaviour"};
    context.global_script_api = true;
    for (const std::string& command : commands)
        context.commands[command] = {Grant{.local = true, .windows = {"main"}}};
    prepare(context);
    return context;
}

}  // namespace shellkit::testing
