#pragma once

// Helpers for the relay tests: a private HOME, temporary folders, free loopback ports, fake
// relays placed in a web root of their own, and small fake HTTP servers.

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/TestEnvironment.h"

#include <gio/gio.h>
#include <nlohmann/json.hpp>
#include <sys/types.h>

namespace quillmar::test {

// The HOME every test of this executable runs under (a fresh folder per process).
std::filesystem::path testHome();
// Removes everything the previous test left in HOME.
void clearTestHome();

std::filesystem::path fixture(const std::string& name);
std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& contents);

class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

using quillmar::testing::runMainContextUntil;

// A loopback port nothing listens on right now.
inline int freePort() { return static_cast<int>(quillmar::testing::unusedPort()); }

// A web root whose relay script is the fake relay, doing what `behaviour` says.
class FakeRelayRoot {
public:
    explicit FakeRelayRoot(const nlohmann::json& behaviour);
    const std::filesystem::path& webRoot() const { return m_webRoot; }
    std::filesystem::path scriptPath() const { return m_webRoot / "tools/relay/quill_relay.py"; }
    // A path in this root's scratch folder, for files the relay writes.
    std::filesystem::path scratch(const std::string& name) const { return m_folder.path() / name; }

private:
    TemporaryFolder m_folder;
    std::filesystem::path m_webRoot;
};

// fixtures/fake_http.py with the given arguments, running until destroyed.
class FakeHttpServer {
public:
    explicit FakeHttpServer(const std::vector<std::string>& arguments);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;
    int port() const { return m_port; }

private:
    GSubprocess* m_process = nullptr;
    int m_port = 0;
};


// True once `pid` is no longer a child of ours waiting to be collected (it was reaped).
bool isReaped(pid_t pid);
// True when `pid` has ended but has not been reaped (a zombie of ours).
bool isUnreapedZombie(pid_t pid);

std::size_t openDescriptorCount();

double secondsSince(std::chrono::steady_clock::time_point start);

} // namespace quillmar::test

namespace quillmar {
struct ProbeOutcome;
// Readable failure messages for probe outcomes.
void PrintTo(const ProbeOutcome& outcome, std::ostream* stream);
} // namespace quillmar
