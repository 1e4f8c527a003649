// A VFS for tests that plays the disk under a power cut. Reads and writes go to the real
// files through the default VFS, as into the operating system's cache; each xSync copies
// the ranges written since the last sync onto the file's copy aside, which is what the disk
// holds. A sync can be made to fail as Linux's does: the ranges it should have written are
// forgotten, so no later sync writes them. After cut(), restore() rebuilds the files from
// those copies alone: every byte never synced is gone.
// Shared memory passes straight through to the real VFS, so WAL works as usual; it holds
// nothing that must survive (a fresh open rebuilds it from the log), so it is never copied.
#pragma once

#include <filesystem>
#include <string>

namespace quorvex::test {

class PowerCutVfs {
public:
    // The one instance, registered under "powercut" on first use; never the default VFS.
    static PowerCutVfs& get();

    // A URI that opens `path` through this VFS.
    static std::string uri(const std::string& path);

    // Starts afresh: no synced copies, power on, syncs succeed.
    void reset();
    // The next sync of a file whose name ends with `suffix` fails with EIO and forgets the
    // ranges it should have written.
    void fail_next_sync(const std::string& suffix);
    // The power goes: the synced copies stay as they are, and every later sync fails.
    void cut();
    // Writes the synced copy of each file of folder `from` into folder `to` under the same
    // name; files never synced are left out.
    void restore(const std::filesystem::path& from, const std::filesystem::path& to) const;

private:
    PowerCutVfs();
};

}  // namespace quorvex::test
