// The setup hook as the real program runs it: `quorvex` under xvfb-run with its data
// folders pointed at a fresh temporary folder.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view ready_line = "host ready at ";

struct Outcome {
    bool ready = false;  // the setup hook finished; the program was then killed
    int exit_code = -1;  // when it ended by itself
    std::string output;
};

// Runs the program until it logs that the host is ready or ends by itself. The deadline
// only guards against a hang.
Outcome run_program(const std::map<std::string, std::string>& env_changes) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env["QUORVEX_LOG_STYLE"] = "never";
    env.erase("QUORVEX_LOG");
    for (const auto& [k, v] : env_changes) {
        if (v.empty()) env.erase(k);
        else env[k] = v;
    }
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> args{"xvfb-run", "-a", QUORVEX_PROGRAM};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);  // one group, so Xvfb goes with the program
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "xvfb-run", &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        ADD_FAILURE() << "cannot start xvfb-run: " << std::strerror(spawned);
        return {};
    }

    Outcome out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    char buffer[4096];
    while (!out.ready && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 500) <= 0) continue;
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        out.output.append(buffer, static_cast<std::size_t>(n));
        out.ready = out.output.find(ready_line) != std::string::npos;
    }
    close(fds[0]);
    if (out.ready || std::chrono::steady_clock::now() >= deadline) kill(-pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!out.ready && WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
    return out;
}

class SetupHookTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quorvex-setup-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path root;
};

TEST_F(SetupHookTest, DatabaseLandsInTheDataFolderOrTheTemporaryFolder) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        fs::path db;
    };
    fs::create_directories(root / "tmp");
    const std::vector<Case> cases{
        {"application-data folder",
         {{"HOME", (root / "home").string()}, {"XDG_DATA_HOME", (root / "data").string()}},
         root / "data" / "com.brindlewax.quorvex.v2" / "exam.db"},
        // Neither variable gives an absolute path: the temporary folder itself.
        {"no application-data folder",
         {{"HOME", "relative"}, {"XDG_DATA_HOME", ""}, {"TMPDIR", (root / "tmp").string()}},
         root / "tmp" / "exam.db"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = run_program(c.env);
        EXPECT_TRUE(out.ready) << out.output;
        EXPECT_TRUE(fs::is_regular_file(c.db)) << out.output;
    }
}

TEST_F(SetupHookTest, HostBootFailureEndsTheProgram) {
    // A file where the data folder should be: the folder cannot be made, the database not opened.
    fs::create_directories(root / "data");
    std::ofstream(root / "data" / "com.brindlewax.quorvex.v2") << "in the way";
    const auto out = run_program({{"HOME", (root / "home").string()}, {"XDG_DATA_HOME", (root / "data").string()}});
    EXPECT_FALSE(out.ready) << out.output;
    EXPECT_NE(out.exit_code, 0) << out.output;
    EXPECT_NE(out.output.find("host boot failed: "), std::string::npos) << out.output;
}

}  // namespace
