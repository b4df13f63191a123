/*
 * Turns permission manifests and capabilities, both read from JSON, into a command table that says
 * which windows and pages may call each command. read_manifest gives every declared command an
 * allow- and a deny- permission, and also reads extra permissions and named sets. read_capability
 * reads the windows, webviews, pages and permission references. resolve_commands checks every
 * capability, expands its references through Resolver and records grants tagged with each
 * command's declaring manifest. Finally it removes every command that any capability denies.
 */
#include "shellkit/capability.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace shellkit {
namespace {

using nlohmann::json;

// "open_utility_window" is allowed by "allow-open-utility-window".
std::string permission_word(std::string_view command) {
    std::string out(command);
    std::ranges::replace(out, '_', '-');
    return out;
}

bool is_identifier(std::string_view text) {
    // Non-empty and made only of lower-case ASCII letters, digits, '_' and '-'.
    return !text.empty() && std::ranges::all_of(text, [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

Result<std::vector<std::string>> strings(const json& data, std::string_view key,
                                         std::string_view where) {
    std::vector<std::string> out;
    auto found = data.find(key);
    // An absent key gives an empty list; a present one must be an array of non-empty strings.
    if (found == data.end()) return out;
    if (!found->is_array())
        return fail(std::string(where) + ": \"" + std::string(key) +
                    "\" must be a list of strings");
    for (const auto& item : *found) {
        if (!item.is_string() || item.get_ref<const std::string&>().empty())
            return fail(std::string(where) + ": \"" + std::string(key) +
                        "\" must be a list of strings");
        out.push_back(item.get<std::string>());
    }
    return out;
}

struct Resolver {
    const std::vector<PermissionManifest>& manifests;
    const Capability& capability;
    // Allowed commands in the order they were reached, with repeats; denied commands.
    std::vector<std::string> allowed;
    std::set<std::string> denied;
    // Keys of the sets currently being expanded, innermost last, used to catch a set that includes
    // itself.
    std::vector<std::string> expanding;

    const PermissionManifest* manifest(std::string_view name) const {
        for (const auto& m : manifests)
            if (name.empty() ? m.application : m.name == name && !m.application) return &m;
        return nullptr;
    }

    Result<> expand(const PermissionManifest& home, std::string_view reference) {
        std::string_view manifest_name;
        std::string_view id = reference;
        const PermissionManifest* owner = &home;
        // A reference such as "fs/allow-read" resolves against manifest fs; one without a slash
        // resolves against home.
        if (auto slash = reference.find('/'); slash != std::string_view::npos) {
            manifest_name = reference.substr(0, slash);
            id = reference.substr(slash + 1);
            owner = manifest(manifest_name);
        }
        auto unknown = [&] {
            return fail("capability `" + capability.id + "` refers to unknown permission `" +
                        std::string(reference) + "`");
        };
        if (!owner) return unknown();
        std::string key = owner->name + "/" + std::string(id);
        // Sets are looked up before permissions; read_manifest keeps their names apart.
        if (auto set = owner->sets.find(id); set != owner->sets.end()) {
            if (std::ranges::find(expanding, key) != expanding.end())
                return fail("permission set `" + key + "` includes itself");
            expanding.push_back(key);
            // Set members resolve with the set's own manifest as home, so unqualified members
            // point inside that manifest.
            for (const std::string& member : set->second) SK_TRY_VOID(expand(*owner, member));
            expanding.pop_back();
            return {};
        }
        auto permission = owner->permissions.find(id);
        if (permission == owner->permissions.end()) return unknown();
        // Allowed commands keep repeats, each of which later yields its own grants; denied
        // commands only need membership.
        allowed.insert(allowed.end(), permission->second.allow.begin(),
                       permission->second.allow.end());
        denied.insert(permission->second.deny.begin(), permission->second.deny.end());
        return {};
    }
};

}  // namespace

Result<PermissionManifest> read_manifest(const json& data) {
    if (!data.is_object()) return fail("a permission manifest must be a JSON object");
    PermissionManifest manifest;
    auto name = data.find("manifest");
    if (name == data.end() || !name->is_string() || !is_identifier(name->get<std::string>()))
        return fail("a permission manifest needs a \"manifest\" name of lower-case words");
    manifest.name = name->get<std::string>();
    const std::string where = "permission manifest `" + manifest.name + "`";
    manifest.application = data.value("application", false);
    auto full_name = [&](const std::string& command) {
        // Application commands keep their bare names, while the others are prefixed with the
        // manifest name.
        return manifest.application ? command : manifest.name + "." + command;
    };
    for (const std::string& command : SK_TRY(strings(data, "commands", where))) {
        if (!is_identifier(command)) return fail(where + ": bad command name `" + command + "`");
        // For manifest "fs" and command "read_file", this makes "allow-read-file", which allows
        // "fs.read_file", and "deny-read-file", which denies it.
        manifest.permissions["allow-" + permission_word(command)].allow.push_back(
            full_name(command));
        manifest.permissions["deny-" + permission_word(command)].deny.push_back(full_name(command));
    }
    if (auto permissions = data.find("permissions"); permissions != data.end()) {
        if (!permissions->is_object()) return fail(where + ": \"permissions\" must be an object");
        for (const auto& [id, body] : permissions->items()) {
            if (!is_identifier(id) || !body.is_object())
                return fail(where + ": bad permission `" + id + "`");
            // An explicit permission whose id matches a generated one adds to it rather than
            // replacing it.
            Permission& permission = manifest.permissions[id];
            for (const std::string& command : SK_TRY(strings(body, "allow", where + " " + id)))
                permission.allow.push_back(full_name(command));
            for (const std::string& command : SK_TRY(strings(body, "deny", where + " " + id)))
                permission.deny.push_back(full_name(command));
        }
    }
    if (auto sets = data.find("sets"); sets != data.end()) {
        if (!sets->is_object()) return fail(where + ": \"sets\" must be an object");
        for (const auto& [id, body] : sets->items()) {
            if (!is_identifier(id) || !body.is_object())
                return fail(where + ": bad permission set `" + id + "`");
            // Generated permissions count too, so a set cannot be named "allow-read-file" when
            // that command is declared.
            if (manifest.permissions.contains(id))
                return fail(where + ": `" + id + "` is both a permission and a set");
            manifest.sets[id] = SK_TRY(strings(body, "permissions", where + " " + id));
        }
    }
    return manifest;
}

Result<Capability> read_capability(const json& data) {
    if (!data.is_object()) return fail("a capability must be a JSON object");
    Capability capability;
    auto id = data.find("capability");
    if (id == data.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
        return fail("a capability needs a \"capability\" name");
    capability.id = id->get<std::string>();
    const std::string where = "capability `" + capability.id + "`";
    capability.windows = SK_TRY(strings(data, "windows", where));
    capability.webviews = SK_TRY(strings(data, "webviews", where));
    auto local = data.find("localPages");
    if (local != data.end() && !local->is_boolean())
        return fail(where + ": \"localPages\" must be true or false");
    // Local pages are allowed only when localPages is true; an absent value means false.
    capability.local_pages = local != data.end() && local->get<bool>();
    capability.remote_pages = SK_TRY(strings(data, "remotePages", where));
    capability.permissions = SK_TRY(strings(data, "permissions", where));
    return capability;
}

Result<> check_remote_pattern(std::string_view pattern) {
    auto bad = [&](std::string why) {
        return fail("remote page pattern `" + std::string(pattern) + "` " + why);
    };
    std::string concrete(pattern);
    if (pattern.ends_with(":*")) concrete.resize(concrete.size() - 2);
    std::size_t authority = concrete.find("://");
    if (authority == std::string::npos) return bad("is not a URL origin");
    // After the scheme, only a host and a port may follow; a path, query, fragment, backslash,
    // user info or wildcard is refused.
    if (concrete.find_first_of("/?#\\@*", authority + 3) != std::string::npos)
        return bad("may name only a scheme, a host and a port");
    auto origin = url_origin(concrete);
    if (!origin) return bad("is not a URL origin");
    if (origin->scheme != "http" && origin->scheme != "https") return bad("must use http or https");
    return {};
}

Result<CommandTable> resolve_commands(const std::vector<PermissionManifest>& manifests,
                                      const std::vector<Capability>& capabilities) {
    for (std::size_t i = 0; i < manifests.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (manifests[i].name == manifests[j].name)
                return fail("permission manifest `" + manifests[i].name + "` is defined twice");
    // The declaring part of every command: the manifest it comes from.
    std::map<std::string, std::string, std::less<>> part_of;
    for (const PermissionManifest& manifest : manifests)
        for (const auto& [id, permission] : manifest.permissions)
            for (const auto* commands : {&permission.allow, &permission.deny})
                for (const std::string& command : *commands)
                    part_of.emplace(command, manifest.application ? "" : manifest.name);
    CommandTable table;
    std::set<std::string> denied;
    for (const Capability& capability : capabilities) {
        const std::string where = "capability `" + capability.id + "`";
        if (capability.windows.empty() && capability.webviews.empty())
            return fail(where + " names no window");
        for (const auto& label : capability.windows)
            if (label.empty() || label.find('*') != std::string::npos)
                return fail(where + ": window labels are exact, not `" + label + "`");
        for (const auto& pattern : capability.remote_pages)
            SK_TRY_VOID(check_remote_pattern(pattern));
        // A capability must allow local pages, at least one remote pattern, or both.
        if (!capability.local_pages && capability.remote_pages.empty())
            return fail(where + " allows no page");

        Resolver resolver{manifests, capability, {}, {}, {}};
        const PermissionManifest* own = resolver.manifest("");
        // Without an application manifest, only references with a slash pass the check below, and
        // those resolve against their named manifest, so this empty manifest is never searched.
        static const PermissionManifest none;
        for (const std::string& reference : capability.permissions) {
            if (!own && reference.find('/') == std::string::npos)
                return fail(where + " refers to `" + reference +
                            "`, but the application has no permission manifest");
            SK_TRY_VOID(resolver.expand(own ? *own : none, reference));
        }
        for (const std::string& command : resolver.allowed) {
            // Each allowed command gets one local grant when local pages are allowed plus one
            // grant per remote pattern, all sharing the capability's windows and webviews. A
            // command reached twice gets its grants twice.
            auto& grants = table[command];
            auto part = part_of.find(command);
            // Commands that no manifest declares get an empty part, and invoke then sends them to
            // the application's handler.
            const std::string owner = part == part_of.end() ? "" : part->second;
            if (capability.local_pages)
                grants.push_back(Grant{.remote_pattern = "",
                                       .local = true,
                                       .windows = capability.windows,
                                       .webviews = capability.webviews,
                                       .part = owner});
            for (const auto& pattern : capability.remote_pages)
                grants.push_back(Grant{.remote_pattern = pattern,
                                       .local = false,
                                       .windows = capability.windows,
                                       .webviews = capability.webviews,
                                       .part = owner});
        }
        denied.merge(resolver.denied);
    }
    // Denials are applied after every capability is resolved, so a command denied by any
    // capability is removed for all of them: if one allows fs.read_file and another denies it, the
    // table has no entry.
    for (const std::string& command : denied) table.erase(command);
    return table;
}

}  // namespace shellkit
