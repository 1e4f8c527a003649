// Test helpers for code that runs other programs: a scoped environment variable,
// fake programs written as shell scripts, and recorded fixture files.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quorvex::test {

// Sets (or unsets, with nullopt) an environment variable until the end of the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

inline void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes an executable /bin/sh script.
inline void write_script(const std::filesystem::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
}

// Script lines that append each argument on a line of its own, then "--", to `log`.
inline std::string record_args_to(const std::filesystem::path& log) {
    return "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + log.string() + "'\n"
           "printf -- '--\\n' >> '" + log.string() + "'\n";
}

// The runs a script wrote with record_args_to, each as its argument list.
inline std::vector<std::vector<std::string>> recorded_runs(const std::filesystem::path& log) {
    std::vector<std::vector<std::string>> runs(1);
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);) {
        if (line == "--") runs.emplace_back();
        else runs.back().push_back(line);
    }
    runs.pop_back();
    return runs;
}

// Recorded command outputs kept beside the tests.
inline std::string fixture(const std::string& relative) {
    // From the build, not __FILE__: ccache may compile with paths made relative.
    return read_file(std::filesystem::path(QUORVEX_TEST_FIXTURES) / relative);
}

}  // namespace quorvex::test
