/*
 * Tests the platform layer on a real Linux system. It covers data and temp folder lookup from
 * environment variables, lossy UTF-8 repair, and whole-file writes through a hidden temp file and
 * a rename. It also covers lock files, IP address text, adapter kind guessing from a fake sysfs
 * tree, the live adapter list, PATH search and child processes. ScopedEnv and TempDir restore the
 * environment and remove files at scope end, so cases do not leak into each other. Several tests
 * rely on the system itself: its error texts, its file size limit, its loopback adapter, and tools
 * such as sh, printf, cat and sleep.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_program.hpp"
#include "platform/platform.hpp"
#include "test_support.hpp"

using namespace quorvex;
using namespace quorvex::platform;
namespace fs = std::filesystem;
using quorvex::test::ScopedEnv;
using quorvex::test::TempDir;

namespace {

// A nullopt in xdg or home means the variable is unset, while "" means set but empty.
struct DataDirCase {
    const char* label;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<std::string> expected;  // nullopt: an error
};

// The rules the table checks: an absolute XDG_DATA_HOME is used as is; otherwise an absolute HOME
// gives HOME/.local/share; anything else is an error. For example, XDG "data" with HOME
// "/home/ada" gives "/home/ada/.local/share".
TEST(PlatformDirs, AppDataDirFollowsXdgThenHome) {
    const DataDirCase cases[] = {
        {"xdg wins", "/srv/data", "/home/ada", "/srv/data"},
        {"home fallback", std::nullopt, "/home/ada", "/home/ada/.local/share"},
        {"empty xdg ignored", "", "/home/ada", "/home/ada/.local/share"},
        {"relative xdg ignored", "data", "/home/ada", "/home/ada/.local/share"},
        {"xdg without home", "/srv/data", std::nullopt, "/srv/data"},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
        {"relative home", std::nullopt, "ada", std::nullopt},
        {"empty both", "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Set or unset for this iteration only, then restored when the loop body ends.
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        const auto dir = app_data_dir();
        if (c.expected) {
            ASSERT_TRUE(dir.has_value()) << dir.error().message();
            EXPECT_EQ(*dir, fs::path(*c.expected));
        } else {
            EXPECT_FALSE(dir.has_value());
        }
    }
}

// TMPDIR is taken only when it names an existing folder; a missing path and an unset variable both
// give /tmp.
TEST(PlatformDirs, TempDirUsesTmpdirOnlyWhenItIsAFolder) {
    TempDir tmp;
    {
        ScopedEnv env("TMPDIR", tmp.path().string());
        EXPECT_EQ(temp_dir(), tmp.path());
    }
    {
        ScopedEnv env("TMPDIR", (tmp.path() / "missing").string());
        EXPECT_EQ(temp_dir(), fs::path("/tmp"));
    }
    {
        ScopedEnv env("TMPDIR", std::nullopt);
        EXPECT_EQ(temp_dir(), fs::path("/tmp"));
    }
}

// Each case's comment names the fault. The expected output shows a cut-short sequence costs one
// replacement, while an overlong, surrogate or out-of-range form costs one per byte: 2, 3 and 4.
TEST(PlatformText, LossyUtf8ReplacesEachBadSequenceOnce) {
    const std::string r = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9t\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", "\xC3\xA9t\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"},
        {"\x90tat", r + "tat"},                          // a code-page byte
        {"ab\xE2\x82", "ab" + r},                        // cut short at the end
        {"\xF0\x9F\x98" "A", r + "A"},                   // cut short before ASCII
        {"\xC0\x80", r + r},                             // overlong NUL
        {"\xED\xA0\x80", r + r + r},                     // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},             // above U+10FFFF
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    // Valid text, an embedded NUL included, must come back byte for byte.
    for (const auto& [in, want] : cases) EXPECT_EQ(lossy_utf8(in), want) << in;
}

// Names in `folder`, sorted.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// Binary mode, so the bytes compare exactly with what was written.
std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The file grows, shrinks and then empties; after each write the folder holds only the
// destination, so no temp file is left behind.
TEST(PlatformFiles, WriteFileWholeCreatesAndReplacesLeavingNothingElse) {
    TempDir tmp;
    const fs::path dest = tmp.path() / "results.json";
    for (const std::string& bytes : {std::string(70000, 'a'), std::string("short"), std::string()}) {
        const auto written = write_file_whole(dest, bytes);
        ASSERT_TRUE(written) << written.error().message();
        EXPECT_EQ(contents(dest), bytes);
        EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"results.json"});
    }
}

TEST(PlatformFiles, TempFilesAreHiddenAndTheirOwn) {
    TempDir tmp;
    // Two temps for the same destination must not collide, and both must sit in its folder so the
    // later rename stays within one folder.
    const auto a = create_temp_beside(tmp.path() / "pic.png");
    const auto b = create_temp_beside(tmp.path() / "pic.png");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->path, b->path);
    for (const auto* t : {&*a, &*b}) {
        EXPECT_EQ(t->path.parent_path(), tmp.path());
        const std::string name = t->path.filename().string();
        // The leading dot hides the name from a plain listing, and the ".part" ending marks it as
        // incomplete.
        EXPECT_TRUE(name.starts_with(".pic.png.") && name.ends_with(".part")) << name;
    }
}

// Errors carry the system's own text for the failing call, and a failure must leave the folder
// exactly as listed in before.
TEST(PlatformFiles, AFailedWriteLeavesNoTempFileAndTheDestinationAsItWas) {
    TempDir tmp;
    const fs::path dest = tmp.path() / "exam.json";
    std::ofstream(dest) << "old";
    fs::create_directory(tmp.path() / "taken");
    const auto before = names_in(tmp.path());
    const struct {
        const char* label;
        fs::path dest;
        std::string error;
    } cases[] = {
        {"missing folder", tmp.path() / "missing" / "exam.json", "No such file or directory"},
        {"a folder in the way", tmp.path() / "taken", "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto written = write_file_whole(c.dest, "new");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message(), c.error);
        EXPECT_EQ(names_in(tmp.path()), before);
        // The folder in the way must still be empty, so no temp file was created inside it.
        EXPECT_TRUE(fs::is_empty(tmp.path() / "taken"));
    }

    // A write that stops half-way (a full disk): the old file stays whole.
    struct sigaction ignore{}, old_action{};
    // With SIGXFSZ ignored, going past RLIMIT_FSIZE makes the write fail with "File too large"
    // instead of ending the test process.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old_action);
    // Both the limit and the signal action are saved and restored around the one write, before any
    // assertion can return early.
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    // A 4096-byte limit against a 10000-byte write, so the write stops part way through.
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    const auto written = write_file_whole(dest, std::string(10000, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::sigaction(SIGXFSZ, &old_action, nullptr);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "File too large");
    // The destination still holds "old" and the partly written temp file is gone.
    EXPECT_EQ(contents(dest), "old");
    EXPECT_EQ(names_in(tmp.path()), before);

    // The rename step alone, as the database copies use it.
    auto temp = create_temp_beside(dest);
    ASSERT_TRUE(temp);
    // The temp was created in the folder, and the names must still equal before, so a failed
    // move_into_place also removes its temp file.
    EXPECT_FALSE(move_into_place(temp->path, tmp.path() / "missing" / "exam.json"));
    EXPECT_EQ(names_in(tmp.path()), before);
}

// One holder at a time, found without waiting; the lock goes with its descriptor, which an
// exec (the program restarting itself) closes.
TEST(PlatformFiles, AFileLockHasOneHolderAtATime) {
    // try_lock_file has three outcomes: an error when the file cannot be opened, an empty handle
    // when the lock is held, and a handle when it is acquired.
    TempDir tmp;
    const fs::path path = tmp.path() / "exam.db.lock";
    auto first = try_lock_file(path);
    ASSERT_TRUE(first && *first) << (first ? "held" : first.error().message());
    EXPECT_NE(::fcntl((*first)->get(), F_GETFD) & FD_CLOEXEC, 0) << "a restarted program would find its own lock";
    // Refused even within the same process, so the lock belongs to the descriptor, not the
    // process.
    auto second = try_lock_file(path);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);

    (*first)->reset();
    auto third = try_lock_file(path);
    ASSERT_TRUE(third);
    EXPECT_TRUE(*third);

    // A missing folder is reported as an error, not as "held by someone else".
    const auto nowhere = try_lock_file(tmp.path() / "missing" / "exam.db.lock");
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().message(), "No such file or directory");
}

// to_string must give back exactly the text parsed, IPv6 short forms included.
TEST(PlatformAdapters, IpAddressTextRoundTrips) {
    for (const char* text : {"192.168.1.20", "0.0.0.0", "::1", "fe80::fc:ff:fe00:1"}) {
        const auto a = IpAddress::parse(text);
        ASSERT_TRUE(a.has_value()) << text;
        EXPECT_EQ(a->to_string(), text);
    }
    EXPECT_EQ(IpAddress::parse("192.168.1.20")->family, IpAddress::Family::v4);
    EXPECT_EQ(IpAddress::parse("::1")->family, IpAddress::Family::v6);
    // A trailing space, a missing octet, an octet over 255 and an adapter name are all refused.
    for (const char* bad : {"", "192.168.1", "192.168.1.256", "eth0", "1.2.3.4 "})
        EXPECT_FALSE(IpAddress::parse(bad).has_value()) << bad;
}

// A fake sysfs tree; guess_adapter_kind takes its class/net folder as an argument, so the real one
// is never read.
TEST(PlatformAdapters, KindGuessFromSysfsAndNames) {
    TempDir sys;
    const fs::path net = sys.path() / "class" / "net";
    fs::create_directories(net);
    // Builds /sys/class/net/<name> as a link to its device folder, like the kernel does.
    auto device = [&](const std::string& name, const std::string& under, const std::string& type,
                      const std::vector<std::string>& subdirs) {
        const fs::path dir = sys.path() / "devices" / under / name;
        fs::create_directories(dir);
        test::write_file(dir / "type", type + "\n");
        for (const auto& s : subdirs) fs::create_directories(dir / s);
        // A relative link up two levels, as the kernel makes it, so the code must follow it into
        // the device folder.
        fs::create_directory_symlink(fs::path("../../devices") / under / name, net / name);
    };
    device("eth0", "pci0000:00/0000:00:03.0/net", "1", {});
    device("wlp2s0", "pci0000:00/0000:00:14.3/net", "1", {"wireless", "phy80211"});
    device("radio0", "pci0000:00/0000:00:14.4/net", "1", {"phy80211"});
    device("lo", "virtual/net", "772", {});
    device("wg0", "virtual/net", "65534", {});
    device("br0", "virtual/net", "1", {"bridge"});
    device("bond0", "virtual/net", "1", {"bonding"});
    device("docker0", "virtual/net", "1", {"bridge"});
    device("veth12ab", "virtual/net", "1", {});

    // From the table: a wireless or phy80211 folder means wireless; virtual devices count as
    // virtual unless they are a bridge or bond, except names such as docker0. Names absent from
    // sysfs are judged by name, with ethernet as the fallback.
    const std::pair<const char*, AdapterKind> cases[] = {
        {"eth0", AdapterKind::ethernet},
        {"wlp2s0", AdapterKind::wireless},
        {"radio0", AdapterKind::wireless},
        {"lo", AdapterKind::virtual_},
        {"wg0", AdapterKind::virtual_},
        {"br0", AdapterKind::ethernet},   // a bridge carries the real LAN
        {"bond0", AdapterKind::ethernet},
        {"docker0", AdapterKind::virtual_},
        {"veth12ab", AdapterKind::virtual_},
        {"virbr0", AdapterKind::virtual_},  // by name alone
        {"br-5f2a9c", AdapterKind::virtual_},
        {"vmnet8", AdapterKind::virtual_},
        {"enx00e04c680001", AdapterKind::ethernet},  // unknown to sysfs
    };
    for (const auto& [name, kind] : cases) EXPECT_EQ(guess_adapter_kind(name, net), kind) << name;
}

// Runs against the live machine, which must have a loopback adapter that is up and carries
// 127.0.0.1.
TEST(PlatformAdapters, ListsThisMachinesLoopback) {
    const auto adapters = list_adapters();
    ASSERT_TRUE(adapters.has_value()) << adapters.error().message();
    const auto lo = std::find_if(adapters->begin(), adapters->end(), [](const auto& a) { return a.loopback; });
    ASSERT_NE(lo, adapters->end());
    EXPECT_EQ(lo->friendly_name, lo->name);
    EXPECT_TRUE(lo->up);
    EXPECT_NE(std::find(lo->addresses.begin(), lo->addresses.end(), *IpAddress::parse("127.0.0.1")),
              lo->addresses.end());
    // Each name appears once, so an adapter with several addresses is one entry.
    for (const auto& a : *adapters)
        EXPECT_EQ(std::count_if(adapters->begin(), adapters->end(), [&](const auto& b) { return b.name == a.name; }), 1)
            << a.name << " listed twice";
}

// The PATH order is first then second, while tool is written into the second folder first, so file
// creation order cannot decide the result.
TEST(PlatformProcess, FindProgramSearchesPathInOrder) {
    TempDir first, second;
    test::write_script(second.path() / "tool", "exit 0\n");
    test::write_script(first.path() / "tool", "exit 0\n");
    test::write_file(first.path() / "plain", "not executable\n");
    test::write_script(second.path() / "plain", "exit 0\n");
    ScopedEnv path("PATH", first.path().string() + ":" + second.path().string());

    EXPECT_EQ(find_program("tool"), first.path() / "tool");
    EXPECT_EQ(find_program("plain"), second.path() / "plain");  // the unrunnable one is passed over
    EXPECT_EQ(find_program("absent"), std::nullopt);
    // A name with a slash skips the PATH search and is taken only if it is executable.
    EXPECT_EQ(find_program((second.path() / "tool").string()), second.path() / "tool");
    EXPECT_EQ(find_program((first.path() / "plain").string()), std::nullopt);
    EXPECT_EQ(find_program(""), std::nullopt);
}

// Standard output and standard error are captured separately; an exit code of 3 with signal 0 is
// not success.
TEST(PlatformProcess, CapturesBothOutputsAndTheExitCode) {
    const auto run = run_process("sh", {"-c", "printf 'to out'; printf 'to err' >&2; exit 3"});
    ASSERT_TRUE(run.has_value()) << run.error().message();
    EXPECT_EQ(run->out, "to out");
    EXPECT_EQ(run->err, "to err");
    EXPECT_EQ(run->exit_code, 3);
    EXPECT_EQ(run->signal, 0);
    EXPECT_FALSE(run->succeeded());

    const auto ok = run_process("true", {});
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(ok->succeeded());
}

// Quotes, $, backticks, globs, an empty string and a newline must all reach printf unchanged,
// which would not happen through a shell.
TEST(PlatformProcess, PassesArgumentsLiterallyWithoutAShell) {
    const std::vector<std::string> args = {
        "two words", "\"double\"", "'single'", "a;echo injected", "$(id)", "`id`", "*", "$HOME", "", "back\\slash",
        "line\nbreak"};
    std::vector<std::string> printf_args = {"%s|"};
    printf_args.insert(printf_args.end(), args.begin(), args.end());
    const auto run = run_process("printf", printf_args);
    ASSERT_TRUE(run.has_value()) << run.error().message();
    std::string want;
    for (const auto& a : args) want += a + "|";
    EXPECT_EQ(run->out, want);
}

// cat gets end of input at once, so it exits with no output instead of waiting.
TEST(PlatformProcess, ChildReadsEmptyInputAndLargeOutputsDoNotStall) {
    const auto cat = run_process("cat", {});
    ASSERT_TRUE(cat.has_value()) << cat.error().message();
    EXPECT_EQ(cat->out, "");
    EXPECT_TRUE(cat->succeeded());

    // Far more than a pipe holds, on both streams at once.
    const auto big = run_process("sh", {"-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2"});
    ASSERT_TRUE(big.has_value()) << big.error().message();
    EXPECT_EQ(big->out.size(), 300000u);
    EXPECT_EQ(big->err.size(), 200000u);
}

// PATH holds only this folder, so netsh cannot be found, and broken is executable but cannot be
// started; both are errors, not exit codes.
TEST(PlatformProcess, FailsForMissingOrUnstartablePrograms) {
    TempDir dir;
    test::write_file(dir.path() / "broken", "\x7f" "ELF garbage");
    fs::permissions(dir.path() / "broken", fs::perms::owner_all);
    ScopedEnv path("PATH", dir.path().string());

    EXPECT_FALSE(run_process("netsh", {"wlan", "show", "interfaces"}).has_value());
    EXPECT_FALSE(run_process("broken", {}).has_value());
}

// The shell ends itself by SIGTERM, which shows up in signal rather than exit_code.
TEST(PlatformProcess, ReportsAChildEndedBySignal) {
    const auto run = run_process("sh", {"-c", "kill -TERM $$"});
    ASSERT_TRUE(run.has_value()) << run.error().message();
    EXPECT_EQ(run->signal, SIGTERM);
    EXPECT_FALSE(run->succeeded());
}

// A 200 ms limit against a 30 s sleep; the error text must say the child was killed.
TEST(PlatformProcess, TimeOutKillsTheChild) {
    const auto run = run_process("sleep", {"30"}, std::chrono::milliseconds(200));
    ASSERT_FALSE(run.has_value());
    EXPECT_NE(run.error().message().find("killed"), std::string::npos) << run.error().message();

    // A child that closed its outputs but keeps running is still ended.
    const auto quiet = run_process("sh", {"-c", "exec >&- 2>&-; sleep 30"}, std::chrono::milliseconds(200));
    EXPECT_FALSE(quiet.has_value());
}

}  // namespace
