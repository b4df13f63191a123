// One shell per data directory. The first start takes a lock in the data directory and holds it
// for the life of the process (the kernel lets go of it when the process ends, however it
// ends); it listens on a socket beside the lock. A later start that finds the lock taken asks
// the running shell, through that socket, to bring its console forward, and ends without
// starting a service.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "shellkit/app.hpp"
#include "shellkit/platform/sockets.hpp"

namespace quenmar {

inline constexpr std::string_view kInstanceLockName = "instance.lock";
inline constexpr std::string_view kInstanceSocketName = "instance.sock";

enum class InstanceClaim {
    // This process holds the data directory and answers later starts.
    Holder,
    // Another shell holds it, brought its console forward and said so.
    Forwarded,
    // Another shell holds it but gave no answer in time (it may be stopped or hanging).
    Unanswered,
};

// Managed state of the holder: the lock, the listening socket and its path. Dropping it
// removes the socket and gives up the lock.
struct InstanceGuard {
    shellkit::platform::FileLock lock;
    shellkit::platform::LocalListener listener;
    std::filesystem::path socket_path;
    // Connections whose request is still being read.
    int waiting = 0;

    InstanceGuard() = default;
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;
    ~InstanceGuard();
};

inline constexpr std::chrono::milliseconds kClaimPatience{2000};

// Claims an existing data directory for this process. When the holder neither lets go nor
// answers within `patience`, the answer is Unanswered; a lock that cannot be taken fails.
shellkit::Result<InstanceClaim> claim_instance(shellkit::App& app,
                                               const std::filesystem::path& data_dir,
                                               std::chrono::milliseconds patience = kClaimPatience);

// The startup chain's first step: claims the data directory of release_data_dir. A data
// directory that cannot be named or created is left to the chain, which reports it in its own
// words; this process then counts as the holder.
shellkit::Result<InstanceClaim> claim_data_dir(shellkit::App& app);

// What the holder does when asked: shows, un-minimises and focuses the console window (the
// startup-problem window when there is no console).
void bring_console_forward(shellkit::App& app);

}  // namespace quenmar
