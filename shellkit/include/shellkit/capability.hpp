// Permission manifests and capabilities as data, and their resolution into the command table.
// The build resolves them once (shellkit-codegen) and compiles the table into the context; the
// run-time check (permissions.hpp) only reads the table.
//
// A manifest names a part of the framework, a facility or the application. Its commands are
// called "<manifest>.<command>" by pages, except the application's own, which keep their bare
// names. Every command listed under "commands" gets an "allow-…" and a "deny-…" permission
// (underscores written as hyphens); "permissions" may add permissions by hand, and "sets" group
// permissions and other sets. A capability refers to them as "<manifest>/<id>"; an id without a
// manifest refers to the application's own manifest.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shellkit/permissions.hpp"
#include "shellkit/result.hpp"

namespace shellkit {

struct Permission {
    // Full command names.
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

struct PermissionManifest {
    std::string name;
    // The application's own manifest: bare command names, unprefixed references.
    bool application = false;
    std::map<std::string, Permission, std::less<>> permissions;
    // Set id -> references to permissions or sets, in order.
    std::map<std::string, std::vector<std::string>, std::less<>> sets;
};

struct Capability {
    std::string id;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    bool local_pages = false;
    std::vector<std::string> remote_pages;
    std::vector<std::string> permissions;
};

Result<PermissionManifest> read_manifest(const nlohmann::json& data);
Result<Capability> read_capability(const nlohmann::json& data);

// A remote page pattern: "http://host[:port]" or "https://host[:port]", where the port may be
// "*"; no path, query or fragment (it matches every one).
Result<> check_remote_pattern(std::string_view pattern);

// Expands every permission of the capabilities (sets recursively) and gives each allowed command
// one grant per origin, local first, then each remote pattern in order. A command reached twice
// gets its grants twice. A denied command is left out whatever allows it. An unknown manifest,
// permission or set, a cycle of sets, or an invalid pattern or label fails the resolution.
Result<CommandTable> resolve_commands(const std::vector<PermissionManifest>& manifests,
                                      const std::vector<Capability>& capabilities);

}  // namespace shellkit
