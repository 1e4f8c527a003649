/*
 * Linux side of the platform layer. It covers data and temp folders from the environment, UTF-8
 * repair, IP parsing, adapter discovery through getifaddrs with a kind guessed from name prefixes
 * and /sys/class/net, child processes with captured output and a deadline, open-file limits, file
 * locks and whole-file writes. run_process finds the program on PATH, spawns it into its own
 * process group with stdin from /dev/null, drains both pipes with poll until the deadline, then
 * reaps or kills it. write_file_whole writes a uniquely named temp file beside the target, then
 * fsyncs it, renames it and fsyncs the folder. raise_open_file_limit and open_file_limit share one
 * atomic cache.
 */
#include "platform/platform.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/fd.hpp"
#include "lib/uuid.hpp"

// Passed to posix_spawn so that the child gets this process's environment.
extern char** environ;

namespace quorvex::platform {
namespace fs = std::filesystem;

namespace {

// An unset variable and an empty one both give "".
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

struct Pipe {
    Fd read, write;
};

// Builds the message from the generic category, the same text strerror gives for that errno value.
Error errno_error(int err) { return Error(std::error_code(err, std::generic_category()).message()); }

Result<Pipe> make_pipe() {
    int fds[2];
    // Close-on-exec so that children started at the same time by other threads
    // do not hold our write end open and delay the end of the output.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

}  // namespace

// Example: XDG_DATA_HOME unset and HOME=/home/u give /home/u/.local/share. An unset variable
// yields an empty path, which is not absolute, so the code falls through.
Result<fs::path> app_data_dir() {
    const fs::path xdg = env("XDG_DATA_HOME");
    // Relative values are invalid by the XDG rules and are ignored.
    if (xdg.is_absolute()) return xdg;
    const fs::path home = env("HOME");
    if (home.is_absolute()) return home / ".local" / "share";
    return fail("no folder for application data: neither XDG_DATA_HOME nor HOME is an absolute path");
}

// TMPDIR is used only when it names an existing folder; an error from the check counts as not
// existing.
fs::path temp_dir() {
    const fs::path tmp = env("TMPDIR");
    std::error_code ec;
    if (!tmp.empty() && fs::is_directory(tmp, ec)) return tmp;
    return "/tmp";
}

Result<fs::path> current_executable() {
    std::error_code ec;
    // The kernel link names the executable's actual file, even when the program was started
    // through a symlink.
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("cannot find the program's own file: " + ec.message());
    return self;
}

// Valid UTF-8 is copied unchanged, and each invalid stretch becomes one replacement sequence. The
// allowed range of the second byte rules out overlong forms, surrogates and values above the
// Unicode limit.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        if (b0 < 0x80) {
            out.push_back(static_cast<char>(b0));
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // Lead bytes C0, C1 and F5 to FF leave len at 0, so they are replaced one byte at a time.
        if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
        else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            if (b0 == 0xE0) lo = 0xA0;  // overlong
            if (b0 == 0xED) hi = 0x9F;  // surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            if (b0 == 0xF0) lo = 0x90;  // overlong
            if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
        }
        // One replacement for the longest valid-looking prefix, as WHATWG and Rust do.
        std::size_t good = 1;
        if (len > 0) {
            while (good < len && i + good < bytes.size()) {
                const auto b = static_cast<unsigned char>(bytes[i + good]);
                const bool ok = good == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
                if (!ok) break;
                ++good;
            }
        }
        if (len > 0 && good == len) out.append(bytes.substr(i, len));
        else out.append("\xEF\xBF\xBD");
        i += good;
    }
    return out;
}

// IPv4 is tried first with the default family, then IPv6. inet_pton wants the full dotted-quad
// form for IPv4 and takes no scope suffix for IPv6, so "1.2.3" and "fe80::1%eth0" both give
// nothing.
std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    const std::string s(text);
    IpAddress a;
    if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
    a.family = Family::v6;
    if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
    return std::nullopt;
}

std::string IpAddress::to_string() const {
    // The buffer fits the longest IPv6 text. It starts zeroed, so a failed conversion gives "".
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family == Family::v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
    return buf;
}

AdapterKind guess_adapter_kind(const std::string& name, const fs::path& sys_class_net) {
    // Container, VM and VPN links that never face the exam hall.
    static constexpr std::string_view virtual_prefixes[] = {
        "docker", "veth", "br-", "virbr", "vmnet", "vboxnet", "lxcbr", "lxdbr", "podman",
        "cni", "flannel", "cali", "vnet", "tun", "tap", "wg", "zt", "tailscale"};
    // Prefixes are checked before anything under /sys, so names such as "tun0" or "wg0" are
    // virtual without touching the filesystem.
    for (std::string_view prefix : virtual_prefixes)
        if (name.starts_with(prefix)) return AdapterKind::virtual_;

    std::error_code ec;
    const fs::path dir = sys_class_net / name;
    if (fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec)) return AdapterKind::wireless;

    // Bridges, bonds and VLANs are virtual devices too but carry the real LAN on
    // Ethernet framing (type 1); loopback and tunnels do not.
    const fs::path target = fs::read_symlink(dir, ec);
    // A target under devices/virtual/ stays ethernet only when its type file reads 1, and an
    // unreadable type counts as virtual. If the link itself cannot be read, the adapter is taken
    // as ethernet.
    if (!ec && target.generic_string().find("devices/virtual/") != std::string::npos) {
        std::ifstream type_file(dir / "type");
        int type = 0;
        if (!(type_file >> type) || type != 1) return AdapterKind::virtual_;
    }
    return AdapterKind::ethernet;
}

Result<std::vector<NetworkAdapter>> list_adapters() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return fail(std::string("getifaddrs: ") + std::strerror(errno));

    std::vector<NetworkAdapter> adapters;
    // getifaddrs gives one entry per address, so entries are merged by name. The first entry of a
    // name sets its flags and kind.
    for (const ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_name) continue;
        const std::string name = it->ifa_name;
        auto adapter = std::find_if(adapters.begin(), adapters.end(),
                                    [&](const NetworkAdapter& a) { return a.name == name; });
        if (adapter == adapters.end()) {
            NetworkAdapter a;
            a.name = name;
            a.friendly_name = lossy_utf8(name);
            a.up = (it->ifa_flags & IFF_UP) != 0;
            a.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
            a.kind = guess_adapter_kind(name);
            adapters.push_back(std::move(a));
            adapter = std::prev(adapters.end());
        }
        // An entry without an address still creates its adapter, so an interface with no IP
        // appears with an empty address list.
        if (!it->ifa_addr) continue;
        IpAddress address;
        if (it->ifa_addr->sa_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
            std::memcpy(address.bytes.data(), &sin->sin_addr, 4);
        } else if (it->ifa_addr->sa_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
            address.family = IpAddress::Family::v6;
            std::memcpy(address.bytes.data(), &sin6->sin6_addr, 16);
        } else {
            // Entries of other families, such as link-layer ones, add nothing.
            continue;
        }
        adapter->addresses.push_back(address);
    }
    ::freeifaddrs(list);
    return adapters;
}

std::optional<fs::path> find_program(const std::string& name) {
    auto runnable = [](const fs::path& p) {
        std::error_code ec;
        return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
    };
    if (name.empty()) return std::nullopt;
    // A name with a slash is checked as given, relative to the current folder, and PATH is not
    // searched.
    if (name.find('/') != std::string::npos) {
        if (runnable(name)) return fs::path(name);
        return std::nullopt;
    }
    std::string path_list;
    if (const char* value = std::getenv("PATH")) {
        path_list = value;
    } else {
        // The system's default search path, as execvp uses.
        const std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
        path_list.resize(n);
        if (n > 0) {
            ::confstr(_CS_PATH, path_list.data(), n);
            path_list.resize(n - 1);
        }
    }
    // Example: PATH "/usr/bin::/bin" tries /usr/bin/name, then ./name, then /bin/name. An empty
    // PATH searches only the current folder.
    std::size_t start = 0;
    while (true) {
        const std::size_t end = path_list.find(':', start);
        std::string dir = path_list.substr(start, end == std::string::npos ? end : end - start);
        if (dir.empty()) dir = ".";  // an empty entry means the current folder
        const fs::path candidate = fs::path(dir) / name;
        if (runnable(candidate)) return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds timeout) {
    const auto file = find_program(program);
    if (!file) return fail("program not found: " + program);

    auto out_pipe = make_pipe();
    if (!out_pipe) return fail(out_pipe.error());
    auto err_pipe = make_pipe();
    if (!err_pipe) return fail(err_pipe.error());

    // Sets up the child's descriptors: stdin reads /dev/null, while stdout and stderr go to the
    // write ends of the two pipes.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out_pipe->write.get(), 1);
    ::posix_spawn_file_actions_adddup2(&actions, err_pipe->write.get(), 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors opened elsewhere without close-on-exec stay ours.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif

    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    // Its own process group, so that a time-out also ends whatever it started.
    ::posix_spawnattr_setpgroup(&attr, 0);
    // An empty mask, so signals blocked in the calling thread are not blocked in the child.
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr, &none);
    // Dispositions we (or a library) ignore would otherwise pass to the child.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, sig);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // argv[0] is the name as given, not the resolved path. storage keeps the strings alive until
    // posix_spawn returns.
    std::vector<std::string> storage;
    storage.reserve(args.size() + 1);
    storage.push_back(program);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, file->c_str(), &actions, &attr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    // Closing our copies of the write ends lets read return 0 once the child and everything it
    // started have closed theirs.
    out_pipe->write.reset();
    err_pipe->write.reset();
    if (rc != 0) return fail("could not start " + program + ": " + std::strerror(rc));

    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    // Rounds up, so 0.3 ms left still waits 1 ms instead of 0. The result is clamped to poll's int
    // range, and a passed deadline gives 0.
    auto remaining_ms = [&]() -> int {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    };

    ProcessOutput result;
    std::string* sinks[2] = {&result.out, &result.err};
    pollfd fds[2] = {{out_pipe->read.get(), POLLIN, 0}, {err_pipe->read.get(), POLLIN, 0}};
    bool timed_out = false;
    // Loops until both pipes report end of file or the deadline passes. A descriptor set to -1 is
    // ignored by poll.
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const int wait = remaining_ms();
        if (wait == 0) {
            timed_out = true;
            break;
        }
        const int n = ::poll(fds, 2, wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            timed_out = true;  // cannot watch it any more; end it rather than hang
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // revents also reports a hang-up; read then returns 0 and that pipe is retired.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[65536];
            const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) sinks[i]->append(buf, static_cast<std::size_t>(got));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN)) fds[i].fd = -1;
        }
    }

    int status = 0;
    while (!timed_out) {
        // A child may close its outputs before it ends.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return fail("waiting for " + program + ": " + std::strerror(errno));
        if (remaining_ms() == 0) timed_out = true;
        else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (timed_out) {
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return fail(program + " did not finish within " + std::to_string(timeout.count()) + " ms and was killed");
    }
    // A non-zero exit code or a signal is reported in the result, not as a failure of this
    // function.
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

namespace {

// The soft limit as the raise left it; 0 until it has been read.
std::atomic<std::uint64_t> known_open_file_limit{0};

// RLIM_INFINITY becomes the largest uint64, so "unlimited" compares above any count.
std::uint64_t as_limit(rlim_t value) {
    return value == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(value);
}

}  // namespace

// Raises the soft limit to the hard limit. If setrlimit refuses, the old soft limit is recorded
// instead. It returns 0 only when the limit cannot be read, and then leaves the cache as it was.
std::uint64_t raise_open_file_limit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    if (lim.rlim_cur < lim.rlim_max) {
        const rlim_t before = lim.rlim_cur;
        lim.rlim_cur = lim.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) lim.rlim_cur = before;
    }
    known_open_file_limit = as_limit(lim.rlim_cur);
    return known_open_file_limit;
}

std::uint64_t open_file_limit() {
    // 0 in the cache means not read yet. The 1024 fallback is never cached, so a later call tries
    // getrlimit again.
    if (const std::uint64_t known = known_open_file_limit) return known;
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;  // the usual default
    known_open_file_limit = as_limit(lim.rlim_cur);
    return known_open_file_limit;
}

// Caps glibc malloc at two arenas, so threads share pools instead of each keeping memory in its
// own.
void limit_allocator_pools() { ::mallopt(M_ARENA_MAX, 2); }

Result<bool> rename_unless_taken(const std::filesystem::path& from, const std::filesystem::path& to) {
    // RENAME_NOREPLACE makes the existence check and the move one step. The result is true when
    // moved, false when the destination exists and an error otherwise.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    return fail(errno_error(errno));
}

Result<std::optional<Fd>> try_lock_file(const std::filesystem::path& path) {
    // The lock is non-blocking and exclusive. An empty optional means another holder has it, and
    // the lock lasts while the returned descriptor stays open.
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (fd.get() < 0) return fail(errno_error(errno));
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::optional<Fd>();
        if (errno != EINTR) return fail(errno_error(errno));
    }
    return std::optional<Fd>(std::move(fd));
}

void sync_folder(const std::filesystem::path& folder) {
    // Errors are ignored. An empty path means the current folder, since parent_path of a bare file
    // name is empty.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

Result<TempFile> create_temp_beside(const fs::path& dest) {
    // The first 8 digits of a random UUID are all random; O_EXCL turns the unlikely clash
    // into a failure instead of a shared file.
    const std::string tag = new_uuid_v4().substr(0, 8);
    // Example: dest "/d/exam.json" with tag "1a2b3c4d" gives "/d/.exam.json.1a2b3c4d.part". The
    // file is hidden and in the same folder, so the later rename stays within one file system.
    fs::path temp = dest.parent_path() / ("." + dest.filename().string() + "." + tag + ".part");
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0) return fail(errno_error(errno));
    return TempFile{std::move(temp), std::move(fd)};
}

Result<void> move_into_place(const fs::path& temp, const fs::path& dest) {
    // Without the sync a power cut can leave the new name with no bytes behind it.
    Result<void> done = ok();
    {
        Fd fd(::open(temp.c_str(), O_RDONLY | O_CLOEXEC));
        // errno comes from whichever of open or fsync failed. On any failure the temp file is
        // removed and the destination is left untouched.
        if (fd.get() < 0 || ::fsync(fd.get()) != 0) done = fail(errno_error(errno));
    }
    if (done && ::rename(temp.c_str(), dest.c_str()) != 0) done = fail(errno_error(errno));
    if (!done) {
        ::unlink(temp.c_str());
        return done;
    }
    // Syncing the folder makes the rename itself durable; its errors are ignored.
    sync_folder(dest.parent_path());
    return ok();
}

Result<void> write_file_whole(const fs::path& dest, std::string_view bytes) {
    auto temp = create_temp_beside(dest);
    if (!temp) return fail(std::move(temp.error()));
    Result<void> written = ok();
    // Loops over short writes and retries after EINTR. Empty bytes skip the loop, so an empty file
    // replaces the destination.
    for (std::string_view left = bytes; !left.empty();) {
        const ssize_t n = ::write(temp->fd.get(), left.data(), left.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            written = fail(errno_error(errno));
            break;
        }
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    // Closed before move_into_place reopens the file for its fsync and renames it.
    temp->fd.reset();
    if (!written) {
        ::unlink(temp->path.c_str());
        return written;
    }
    return move_into_place(temp->path, dest);
}

}  // namespace quorvex::platform
