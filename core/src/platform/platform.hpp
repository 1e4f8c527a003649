// Our small layer over what the host needs from the operating system: the
// application-data and temporary folders, files written whole, network adapters and
// child processes.
// Every function is stateless and safe to call from several threads at once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.hpp"
#include "lib/fd.hpp"

namespace quorvex::platform {

// The per-user data folder: $XDG_DATA_HOME, else ~/.local/share. Not created here.
// Fails when neither variable gives an absolute path.
Result<std::filesystem::path> app_data_dir();

// $TMPDIR when it names a folder, else /tmp.
std::filesystem::path temp_dir();

// The running program's own file.
Result<std::filesystem::path> current_executable();

// Bytes from the system (paths, a child's output) as UTF-8 text: every invalid
// sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

struct IpAddress {
    enum class Family : std::uint8_t { v4, v6 };
    Family family = Family::v4;
    std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 uses the first four

    // Dotted decimal or IPv6 text; nullopt when it is neither.
    static std::optional<IpAddress> parse(std::string_view text);
    std::string to_string() const;
    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// What the system says an adapter's link is. A guess from sysfs and well-known names.
enum class AdapterKind : std::uint8_t { ethernet, wireless, virtual_ };

struct NetworkAdapter {
    std::string name;           // the system's name ("eth0")
    std::string friendly_name;  // the name users see; the same as `name` on Linux
    bool up = false;
    bool loopback = false;
    AdapterKind kind = AdapterKind::ethernet;
    std::vector<IpAddress> addresses;  // unicast, in the system's order
};

// Every adapter, also those that are down or have no address, in the system's order.
Result<std::vector<NetworkAdapter>> list_adapters();

// The kind of adapter `name`, looked up under `sys_class_net` (normally /sys/class/net).
AdapterKind guess_adapter_kind(const std::string& name,
                               const std::filesystem::path& sys_class_net = "/sys/class/net");

// The file `name` would run: itself when it holds a "/", else the first executable
// file of that name along $PATH. nullopt when there is none.
std::optional<std::filesystem::path> find_program(const std::string& name);

struct ProcessOutput {
    int exit_code = -1;  // when it exited normally
    int signal = 0;      // the signal that ended it, else 0
    std::string out;     // raw bytes
    std::string err;

    bool succeeded() const { return signal == 0 && exit_code == 0; }
};

// Runs `program` (found as find_program does) with `args` as its argument vector,
// without a shell, standard input empty, both outputs captured. A child still
// running at `timeout` is killed with its process group and the run fails.
// Fails too when the program is missing or cannot be started.
Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Raises the soft open-file limit to the hard one (each student holds two sockets, and
// the usual soft limit of 1,024 would stop the host accepting well short of a big hall).
// The soft limit in force afterwards.
std::uint64_t raise_open_file_limit();

// The soft open-file limit in force: as the raise left it, or read once when it has not run.
std::uint64_t open_file_limit();

// Keeps the C library's allocator to a couple of memory pools for the whole process. By
// default each busy thread gets a pool of its own, and every pool keeps the large blocks it
// was given back (a reply of a megabyte, an answer list being read): with a runtime and a
// blocking pool of many threads that is a hundred MiB and more the host never uses again.
// Call first thing in main, before any thread starts.
void limit_allocator_pools();

// Renames `from` to `to` unless something already has that name, in one step, so an
// existing file is never written over. False when `to` exists; fails on any other error.
Result<bool> rename_unless_taken(const std::filesystem::path& from, const std::filesystem::path& to);

// An exclusive lock on the file `path`, created when missing, taken without waiting: the
// descriptor that holds it until it is closed, or nothing when another open of the file
// holds it. The descriptor closes on exec, so a program that restarts itself by exec does
// not find its own lock held.
Result<std::optional<Fd>> try_lock_file(const std::filesystem::path& path);

// Flushes a folder's entries to disk: a rename into it is durable only once its folder is.
// Best effort; a folder that cannot be opened is passed over.
void sync_folder(const std::filesystem::path& folder);

// Files written whole or not at all. A new file is made under a hidden temporary name of
// its own beside its destination ("." + the destination's name + "." + 8 random hex digits
// + ".part"), filled, then put in place by `move_into_place`; readers of the destination
// see the old file or the whole new one, also after a power cut. Errors are the system's
// texts ("No such file or directory").
struct TempFile {
    std::filesystem::path path;
    Fd fd;  // open for writing
};

// Creates the temporary file for `dest`, never opening an existing one.
Result<TempFile> create_temp_beside(const std::filesystem::path& dest);

// Syncs the finished file `temp` to disk, renames it over `dest` and syncs the folder.
// On failure `temp` is removed and `dest` is as it was.
Result<void> move_into_place(const std::filesystem::path& temp, const std::filesystem::path& dest);

// Writes `bytes` to `dest` through a temporary file, replacing any file there. Creates no
// folder.
Result<void> write_file_whole(const std::filesystem::path& dest, std::string_view bytes);

}  // namespace quorvex::platform
