#pragma once

// Shared helpers for tests that use real processes, sockets and files.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace quillmar::testing {

// Points HOME at a fresh temporary folder for this test process, once, before anything
// asks GLib for the home folder (GLib keeps the first answer). Returns that folder.
std::filesystem::path temporaryHome();

// A fresh temporary folder, removed by nobody (tests run in throwaway folders under /tmp).
std::filesystem::path makeTemporaryFolder(const std::string& prefix);

// A loopback TCP port that nothing listens on right now.
std::int64_t unusedPort();

// Whether a process with this id exists (and is not a zombie).
bool processExists(int pid);

// Iterates the default main context until `done` holds or the time passes; returns whether
// it held.
bool runMainContextUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

} // namespace quillmar::testing
