/*
 * Builds the private surroundings of the relay tests on disk and observes their child processes
 * from outside. A fake relay root is a temporary folder holding a copied script and a JSON file
 * that tells the script what to do; tests hand its web root to the relay and the folder disappears
 * with the object. The process checks ask the kernel without collecting anything, so they can be
 * repeated and do not compete with the code under test for an exit status.
 */
#include "RelayTestSupport.h"

#include "support/TestEnvironment.h"

#include "relay/Relay.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillmar::test {

namespace {

std::filesystem::path makeTemporaryFolder(const char* prefix)
{
    // mkdtemp replaces the six X characters in place, so it needs this writable string, which
    // afterwards holds the real folder name.
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// HOME is set before main, so GLib (which keeps the first home folder it sees) and every test of
// this executable agree on it.
[[maybe_unused]] const bool homeIsSetBeforeMain = (quillmar::testing::temporaryHome(), true);

} // namespace

std::filesystem::path testHome() { return quillmar::testing::temporaryHome(); }

void clearTestHome()
{
    // Only the contents go. The folder itself has to stay, because GLib keeps using its path for
    // the life of the process.
    for (const auto& entry : std::filesystem::directory_iterator(testHome()))
        std::filesystem::remove_all(entry.path());
}

std::filesystem::path fixture(const std::string& name)
{
    return std::filesystem::path(QUILLMAR_TESTS_DIR) / "integration" / "fixtures" / name;
}

std::string readFile(const std::filesystem::path& path)
{
    // A file that cannot be opened gives an empty string, so a missing marker fails the caller's
    // comparison instead of throwing.
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

void writeFile(const std::filesystem::path& path, const std::string& contents)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream << contents;
}

TemporaryFolder::TemporaryFolder() : m_path(makeTemporaryFolder("quillmar-test-")) { }

TemporaryFolder::~TemporaryFolder()
{
    // The overload with an error code does not throw for file system errors, which would end the
    // program if it happened in a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

// The web root is derived from the folder's path, so m_folder must stay declared before m_webRoot.
FakeRelayRoot::FakeRelayRoot(const nlohmann::json& behaviour) : m_webRoot(m_folder.path() / "web")
{
    std::filesystem::create_directories(m_webRoot / "tools/relay");
    std::filesystem::copy_file(fixture("fake_relay.py"), scriptPath());
    writeFile(m_webRoot / "tools/relay/behaviour.json", behaviour.dump());
}

FakeHttpServer::FakeHttpServer(const std::vector<std::string>& arguments)
{
    // The fourth slot is kept for the script path. The array holds bare pointers, so the script
    // string and the arguments have to live until the process has been spawned.
    std::vector<const char*> argv { "/usr/bin/python3", "-I", "-B", nullptr };
    std::string script = fixture("fake_http.py").string();
    argv[3] = script.c_str();
    for (const auto& argument : arguments)
        argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    GError* error = nullptr;
    m_process = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
    if (!m_process)
        throw std::runtime_error(error->message);
    GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(m_process));
    // Blocks until the server prints its first line, which is taken as its port number. A null
    // line means the output ended before that.
    char* line = g_data_input_stream_read_line(lines, nullptr, nullptr, nullptr);
    g_object_unref(lines);
    if (!line)
        throw std::runtime_error("the fake server did not start");
    m_port = std::atoi(line);
    g_free(line);
}

FakeHttpServer::~FakeHttpServer()
{
    g_subprocess_force_exit(m_process);
    // Waiting after the forced exit makes sure the child has ended before the handle is released.
    g_subprocess_wait(m_process, nullptr, nullptr);
    g_object_unref(m_process);
}

bool isReaped(pid_t pid)
{
    // A running child gives 0 with process id 0, and a zombie gives 0 with its own id; only a
    // process that is no longer our child fails with ECHILD. WNOWAIT leaves a zombie in place.
    siginfo_t info {};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

bool isUnreapedZombie(pid_t pid)
{
    siginfo_t info {};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

std::size_t openDescriptorCount()
{
    std::size_t count = 0;
    // The iterator's own descriptor is counted too. It adds the same one to every count, so only
    // differences between two counts mean something.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    // The steady clock keeps measured times right even when the wall clock is set back during a
    // run.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace quillmar::test

namespace quillmar {
void PrintTo(const ProbeOutcome& outcome, std::ostream* stream)
{
    // Indexed by the numeric value of the kind, so the order of these names must follow the order
    // of its enumerators.
    static const char* kinds[] = { "free", "ours", "other" };
    *stream << kinds[static_cast<int>(outcome.kind)] << "(\"" << outcome.text << "\")";
}
} // namespace quillmar
