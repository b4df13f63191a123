// Build-time generator of the application context: reads the static configuration, compresses
// the embedded pages, decodes the default window icon and writes one C++ source that creates
// the context at run time.
//
//   shellkit-codegen --config DIR/shell.json --manifests DIR --facilities DIR --platform linux
//                    --function NAME --out FILE.cpp
//
// The command table is resolved here, from the framework's permission manifests (--manifests and
// each facility's folder under --facilities),
// the application's own manifest and its capabilities (named in the configuration): a capability
// that refers to an unknown permission fails the build.

#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "shellkit/capability.hpp"
#include "shellkit/glib_ptr.hpp"
#include "shellkit/plugins.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using shellkit::glib::ErrorPtr;
using shellkit::glib::GObjectPtr;

[[noreturn]] void die(const std::string& message) {
    std::cerr << "shellkit-codegen: " << message << "\n";
    std::exit(1);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A C++ string literal. UTF-8 passes through; quotes, backslashes and control characters
// are escaped with fixed three-digit octal escapes, which cannot swallow a following digit.
std::string literal(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f || c == '?') {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\%03o", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string byte_array(const std::string& name, std::string_view bytes) {
    std::string out = "alignas(16) constexpr std::uint8_t " + name + "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 20 == 0) out += "\n    ";
        out += std::to_string(static_cast<unsigned char>(bytes[i])) + ",";
    }
    return out + "\n};\n";
}

std::string brotli(std::string_view data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                               data.size(), reinterpret_cast<const std::uint8_t*>(data.data()),
                               &size, reinterpret_cast<std::uint8_t*>(out.data())))
        die("brotli compression failed");
    out.resize(size);
    return out;
}

std::string mime_type_for(const fs::path& path) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html"},    {".css", "text/css"},  {".js", "text/javascript"},
        {".svg", "image/svg+xml"}, {".png", "image/png"}, {".json", "application/json"},
    };
    auto it = types.find(path.extension().string());
    return it == types.end() ? "application/octet-stream" : it->second;
}

// 8-bit RGBA rows without padding.
std::string decode_icon_rgba(const fs::path& path, int& width, int& height) {
    GError* raw = nullptr;
    auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_file(path.c_str(), &raw));
    ErrorPtr error(raw);
    if (!pixbuf)
        die("cannot decode icon " + path.string() + ": " +
            (error ? error->message : "unknown error"));
    width = gdk_pixbuf_get_width(pixbuf.get());
    height = gdk_pixbuf_get_height(pixbuf.get());
    if (gdk_pixbuf_get_bits_per_sample(pixbuf.get()) != 8 ||
        gdk_pixbuf_get_n_channels(pixbuf.get()) != 4 || !gdk_pixbuf_get_has_alpha(pixbuf.get()))
        die("icon " + path.string() + " is not 8-bit RGBA");
    const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
    std::string rgba;
    for (int y = 0; y < height; ++y)
        rgba.append(reinterpret_cast<const char*>(pixels + y * stride), width * 4);
    return rgba;
}

// The release-mode location of the application data directory as a user reads it, per
// platform; pages that name it are rewritten for the platform they are built for.
std::string app_data_display_dir(const std::string& platform, const std::string& identifier) {
    if (platform == "macos") return "~/Library/Application Support/" + identifier;
    if (platform == "linux") return "~/.local/share/" + identifier;
    die("unknown platform " + platform);
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
}

json read_json(const fs::path& path) {
    try {
        return json::parse(read_file(path));
    } catch (const json::exception& e) {
        die(path.string() + ": " + e.what());
    }
}

// The framework's manifests (every *.json of its directory, and the permissions.json of every
// facility's folder, in the order of their names), the application's own manifest and the
// capabilities, resolved into the command table.
shellkit::CommandTable resolve_command_table(const fs::path& framework_dir,
                                             const fs::path& facilities_dir,
                                             const fs::path& config_dir, const json& config) {
    std::vector<std::pair<std::string, fs::path>> named;
    for (const auto& entry : fs::directory_iterator(framework_dir))
        if (entry.is_regular_file() && entry.path().extension() == ".json")
            named.emplace_back(entry.path().stem().string(), entry.path());
    for (const auto& entry : fs::directory_iterator(facilities_dir))
        if (entry.is_directory() && fs::is_regular_file(entry.path() / "permissions.json"))
            named.emplace_back(entry.path().filename().string(), entry.path() / "permissions.json");
    std::ranges::sort(named);
    std::vector<fs::path> files;
    for (auto& [name, file] : named) files.push_back(std::move(file));
    const json& permissions = config.at("permissions");
    files.push_back(config_dir / permissions.at("manifest").get<std::string>());
    std::vector<shellkit::PermissionManifest> manifests;
    for (const auto& file : files) {
        auto manifest = shellkit::read_manifest(read_json(file));
        if (!manifest) die(file.string() + ": " + manifest.error().text);
        manifests.push_back(std::move(*manifest));
    }
    std::vector<shellkit::Capability> capabilities;
    for (const auto& name : permissions.at("capabilities")) {
        const fs::path file = config_dir / name.get<std::string>();
        auto capability = shellkit::read_capability(read_json(file));
        if (!capability) die(file.string() + ": " + capability.error().text);
        capabilities.push_back(std::move(*capability));
    }
    auto table = shellkit::resolve_commands(manifests, capabilities);
    if (!table) die(table.error().text);
    return std::move(*table);
}

std::string strings_vector(const json& values) {
    std::string out = "{";
    for (const auto& value : values) out += literal(value.get<std::string>()) + ", ";
    return out + "}";
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> options;
    for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
    for (const char* required :
         {"--config", "--manifests", "--facilities", "--platform", "--function", "--out"})
        if (!options.contains(required)) die(std::string("missing ") + required);

    const fs::path config_path = fs::absolute(options["--config"]);
    const fs::path config_dir = config_path.parent_path();
    const std::string platform = options["--platform"];
    const json config = read_json(config_path);
    const shellkit::CommandTable commands =
        resolve_command_table(options["--manifests"], options["--facilities"], config_dir, config);

    const std::string identifier = config.at("bundleId");
    std::string out = "// Generated by shellkit-codegen from " + config_path.filename().string() +
                      ". Do not edit.\n#include <cstdint>\n\n#include "
                      "\"shellkit/context.hpp\"\n#include \"shellkit/plugins.hpp\"\n\n"
                      "namespace {\n\n";

    // Embedded pages: every file of the frontend directory, keyed by "/<name>".
    const fs::path frontend = config_dir / config.at("pages").at("directory").get<std::string>();
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(frontend))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::ranges::sort(files);
    const std::string mac_dir = app_data_display_dir("macos", identifier);
    const std::string platform_dir = app_data_display_dir(platform, identifier);
    std::string asset_list;
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::string content = read_file(files[i]);
        const std::string mime = mime_type_for(files[i]);
        if (mime == "text/html") replace_all(content, mac_dir, platform_dir);
        const std::string name = "asset_" + std::to_string(i);
        out += byte_array(name, brotli(content));
        const std::string key = "/" + fs::relative(files[i], frontend).generic_string();
        asset_list += "        {" + literal(key) + ", " + literal(mime) + ", {" + name +
                      ", sizeof " + name + "}},\n";
    }

    const json& bundle = config.at("bundle");
    // Bundle paths are relative to the project root, the configuration directory's parent.
    const fs::path first_icon =
        config_dir.parent_path() / bundle.at("icons").at(0).get<std::string>();
    int icon_width = 0, icon_height = 0;
    out += byte_array("icon_rgba", decode_icon_rgba(first_icon, icon_width, icon_height));
    out += "\n}  // namespace\n\n";

    const json& package = config.at("package");
    const json& pages = config.at("embeddedPages");
    const json& page_api = config.at("pageApi");
    const std::string version = config.at("version");
    // "a::b::name" is defined as name inside namespace a::b.
    const std::string function = options["--function"];
    const std::size_t scope = function.rfind("::");
    const std::string name_space = scope == std::string::npos ? "" : function.substr(0, scope);
    const std::string name = scope == std::string::npos ? function : function.substr(scope + 2);
    if (!name_space.empty()) out += "namespace " + name_space + " {\n\n";
    out += "shellkit::Result<shellkit::Context> " + name + "() {\n";
    out += "    shellkit::Context context;\n";
    out += "    context.identity.product_name = " +
           literal(config.at("displayName").get<std::string>()) + ";\n";
    out +=
        "#ifdef SHELLKIT_BREAK_GENERATED_CONTEXT\n"
        "    // A test build whose context cannot be created.\n"
        "    context.identity.version = SK_TRY(shellkit::SemVer::parse(\"0.1\"));\n"
        "#else\n";
    out += "    context.identity.version = SK_TRY(shellkit::SemVer::parse(" + literal(version) +
           "));\n";
    out += "#endif\n";
    out += "    context.identity.identifier = " + literal(identifier) + ";\n";
    out += "    context.package = {" + literal(package.at("name").get<std::string>()) + ", " +
           literal(package.at("version").get<std::string>()) + ", " +
           strings_vector(package.at("authors")) + ", " +
           literal(package.at("description").get<std::string>()) + ", " +
           literal(package.at("packageName").get<std::string>()) + "};\n";
    out += "    context.frontend_dir = " +
           literal(config.at("pages").at("directory").get<std::string>()) + ";\n";
    out += std::string("    context.global_script_api = ") +
           (page_api.at("inject").get<bool>() ? "true" : "false") + ";\n";
    // The facilities' page scripts are compiled in whether or not the facility is registered,
    // each from its own declaration.
    std::string facility_scripts;
    for (const auto& listed : page_api.value("facilities", json::array())) {
        const std::string name = listed.get<std::string>();
        if (!shellkit::plugins::facility(name)) die("unknown facility " + name);
        facility_scripts += "shellkit::plugins::facility(" + literal(name) + ")->make().script, ";
    }
    out += "    context.global_scripts = {" + facility_scripts + "};\n";
    out += "    context.security.csp = " + literal(pages.at("contentPolicy").get<std::string>()) +
           ";\n";
    out += std::string("    context.security.freeze_prototype = ") +
           (page_api.at("freezeObjectPrototype").get<bool>() ? "true" : "false") + ";\n";
    out += std::string("    context.security.nonce_inline_styles = ") +
           (pages.at("nonceInlineStyles").get<bool>() ? "true" : "false") + ";\n";
    out += "    context.bundle_icons = " + strings_vector(bundle.at("icons")) + ";\n";
    out += "    context.minimum_system_version = " +
           literal(bundle.at("minimumMacos").get<std::string>()) + ";\n";
    out += "    context.default_window_icon = {" + std::to_string(icon_width) + ", " +
           std::to_string(icon_height) + ", {icon_rgba, sizeof icon_rgba}};\n";
    out += "    context.assets = {\n" + asset_list + "    };\n";
    out += "    context.commands = {\n";
    for (const auto& [command, grants] : commands) {
        out += "        {" + literal(command) + ", {\n";
        for (const auto& grant : grants) {
            out += "            shellkit::Grant{" + literal(grant.remote_pattern) + ", " +
                   (grant.local ? "true" : "false") + ", " + strings_vector(grant.windows) + ", " +
                   strings_vector(grant.webviews) + ", " + literal(grant.part) + "},\n";
        }
        out += "        }},\n";
    }
    out += "    };\n";
    out += "    return context;\n}\n";
    if (!name_space.empty()) out += "\n}  // namespace " + name_space + "\n";

    std::string existing;
    if (fs::exists(options["--out"])) existing = read_file(options["--out"]);
    if (existing != out) {
        std::ofstream file(options["--out"], std::ios::binary | std::ios::trunc);
        file << out;
        if (!file) die("cannot write " + options["--out"]);
    }
    return 0;
}
