// The web engine's hardware-acceleration rule, on made-up device directories.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "web_engine.hpp"

namespace shellkit::gtk {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary tree with dri and drm directories and with
// LIBGL_ALWAYS_SOFTWARE cleared, so the host's own setting does not change the results.
class AccelerationPolicy : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/shellkit-gpu-XXXXXX";
        // mkdtemp fills in the XXXXXX in place, so pattern then names the created directory.
        ASSERT_TRUE(mkdtemp(pattern));
        root = pattern;
        fs::create_directories(root / "dri");
        fs::create_directories(root / "drm");
        // The value is remembered only when it is set, so that TearDown can restore it.
        if (const char* value = getenv("LIBGL_ALWAYS_SOFTWARE")) saved = value;
        unsetenv("LIBGL_ALWAYS_SOFTWARE");
    }
    void TearDown() override {
        fs::remove_all(root);
        if (saved) setenv("LIBGL_ALWAYS_SOFTWARE", saved->c_str(), 1);
    }

    // A render node (a plain file here, which opens like one) of the named driver.
    void add_node(const std::string& name, const std::string& driver) {
        // An empty file stands in for the device node.
        std::ofstream(root / "dri" / name) << "";
        fs::create_directories(root / "drm" / name / "device");
        fs::create_directories(root / "drivers" / driver);
        // The node's device/driver entry is a symlink whose target directory carries the driver's
        // name.
        fs::create_directory_symlink(root / "drivers" / driver,
                                     root / "drm" / name / "device" / "driver");
    }
    WebKitHardwareAccelerationPolicy policy() {
        // Points the policy at the temporary tree in place of the system's device paths.
        return acceleration_policy(root / "dri", root / "drm");
    }

    fs::path root;
    std::optional<std::string> saved;
};

TEST_F(AccelerationPolicy, CompositesOnDemandOnlyWithARenderNodeOfARealDriver) {
    // Traced cases: no node, then a display node only, then render nodes of vgem and vkms all give
    // NEVER; adding one amdgpu node gives ON_DEMAND.
    EXPECT_EQ(policy(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER) << "no render node";
    std::ofstream(root / "dri" / "card0") << "";
    EXPECT_EQ(policy(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER) << "a display node only";
    add_node("renderD128", "vgem");
    add_node("renderD129", "vkms");
    EXPECT_EQ(policy(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER) << "virtual devices only";
    add_node("renderD130", "amdgpu");
    EXPECT_EQ(policy(), WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND);
}

TEST_F(AccelerationPolicy, NeverCompositesWhenSoftwareGlIsAskedFor) {
    add_node("renderD128", "i915");
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    EXPECT_EQ(policy(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // The value counts, not merely the presence: "1" gives NEVER while "0" gives ON_DEMAND.
    setenv("LIBGL_ALWAYS_SOFTWARE", "0", 1);
    EXPECT_EQ(policy(), WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND);
}

TEST_F(AccelerationPolicy, ARenderNodeThisUserCannotOpenIsNoGpu) {
    add_node("renderD128", "i915");
    // Removing every permission makes opening fail for an ordinary user.
    fs::permissions(root / "dri" / "renderD128", fs::perms::none);
    // If this user can still open the node, the case cannot be exercised, so the test is skipped.
    if (FILE* probe = fopen((root / "dri" / "renderD128").c_str(), "r+")) {
        fclose(probe);
        GTEST_SKIP() << "this user opens files whatever their permissions (root)";
    }
    EXPECT_EQ(policy(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace
}  // namespace shellkit::gtk
