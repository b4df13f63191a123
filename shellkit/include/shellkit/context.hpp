// The generated application context: everything fixed at build time (identity, security
// policy, icons, embedded pages, the resolved command table), created once before the
// application is built.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "shellkit/permissions.hpp"
#include "shellkit/semver.hpp"

namespace shellkit {

struct Identity {
    std::string product_name;
    SemVer version;
    std::string identifier;
};

struct PackageInfo {
    std::string name;
    std::string version;
    std::vector<std::string> authors;
    std::string description;
    std::string package_name;
};

struct SecurityConfig {
    std::string csp;
    bool freeze_prototype = false;
    // Inline style blocks of embedded pages get a per-response nonce that is also added to
    // the policy's style sources.
    bool nonce_inline_styles = true;
};

// A decoded window icon: 8-bit RGBA rows, top to bottom.
struct Icon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::span<const std::uint8_t> rgba;
};

// One embedded document, stored brotli-compressed under its path key ("/index.html").
struct EmbeddedAsset {
    std::string key;
    std::string mime_type;
    std::span<const std::uint8_t> compressed;
};

struct Context {
    Identity identity;
    PackageInfo package;
    std::string frontend_dir;
    bool global_script_api = false;
    // Page scripts compiled in after the core API, in order: the facilities' members of the
    // global script API object.
    std::vector<std::string> global_scripts;
    SecurityConfig security;
    std::vector<std::string> bundle_icons;
    std::string minimum_system_version;
    Icon default_window_icon;
    std::vector<EmbeddedAsset> assets;
    CommandTable commands;
};

}  // namespace shellkit
