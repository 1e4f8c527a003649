#include "power_cut_vfs.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <sqlite3.h>

namespace quorvex::test {
namespace {

constexpr const char* vfs_name = "powercut";

// SQLite allocates szOsFile bytes per open file: this header, then the real VFS's file.
struct File {
    sqlite3_file base;
    sqlite3_file* real;
    const char* path;  // SQLite keeps the name valid until xClose; null for temporary files
};

struct FileOnDisk {
    bool ever_synced = false;
    std::string synced;                                          // what the disk holds
    std::vector<std::pair<sqlite3_int64, sqlite3_int64>> dirty;  // [from, to) written since
};

struct Disk {
    std::mutex mutex;
    std::map<std::string, FileOnDisk> files;  // by path
    std::optional<std::string> fail_next;     // the name ending of the next sync to fail
    bool cut = false;
};

// Never destroyed: a database closed by its detached writer thread may still sync into it
// while the program exits.
Disk& disk() {
    static Disk* d = new Disk;
    return *d;
}

sqlite3_vfs* real_vfs = nullptr;

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

int x_close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 at) { return real(f)->pMethods->xRead(real(f), buf, n, at); }
int x_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
    const int rc = real(f)->pMethods->xWrite(real(f), buf, n, at);
    const char* path = reinterpret_cast<File*>(f)->path;
    if (rc == SQLITE_OK && path != nullptr) {
        Disk& d = disk();
        std::lock_guard lock(d.mutex);
        d.files[path].dirty.emplace_back(at, at + n);
    }
    return rc;
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int x_lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int x_check_reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int x_sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int x_device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int x_shm_unmap(sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); }
int x_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
    return real(f)->pMethods->xFetch(real(f), at, n, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 at, void* page) { return real(f)->pMethods->xUnfetch(real(f), at, page); }

// The model's sync writes the ranges written since the last one, at the file's present size:
// what the disk holds from now on. A failed sync forgets them, as Linux marks the pages clean.
int x_sync(sqlite3_file* f, int) {
    File* file = reinterpret_cast<File*>(f);
    Disk& d = disk();
    std::lock_guard lock(d.mutex);
    const bool failing =
        file->path != nullptr && d.fail_next && std::string_view(file->path).ends_with(*d.fail_next);
    if (d.cut || failing) {
        if (failing) {
            d.files[file->path].dirty.clear();
            d.fail_next.reset();
        }
        errno = EIO;
        return SQLITE_IOERR_FSYNC;
    }
    if (file->path == nullptr) return SQLITE_OK;
    sqlite3_int64 size = 0;
    if (const int rc = x_file_size(f, &size); rc != SQLITE_OK) return rc;
    FileOnDisk& on_disk = d.files[file->path];
    on_disk.synced.resize(static_cast<std::size_t>(size), '\0');
    for (const auto& [from, to] : on_disk.dirty) {
        const sqlite3_int64 end = std::min(to, size);
        if (end <= from) continue;
        if (const int rc = x_read(f, on_disk.synced.data() + from, static_cast<int>(end - from), from); rc != SQLITE_OK)
            return rc;
    }
    on_disk.dirty.clear();
    on_disk.ever_synced = true;
    return SQLITE_OK;
}

const sqlite3_io_methods io_methods = {
    3,          x_close,     x_read,        x_write,       x_truncate,     x_sync,     x_file_size,
    x_lock,     x_unlock,    x_check_reserved, x_file_control, x_sector_size, x_device, x_shm_map,
    x_shm_lock, x_shm_barrier, x_shm_unmap, x_fetch,       x_unfetch,
};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    File* file = reinterpret_cast<File*>(f);
    file->base.pMethods = nullptr;
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->path = name;
    const int rc = real_vfs->xOpen(real_vfs, name, file->real, flags, out_flags);
    // SQLite closes a file whose methods are set, even when its open failed.
    if (file->real->pMethods != nullptr) file->base.pMethods = &io_methods;
    return rc;
}

// A deleted file is gone from the disk too (SQLite syncs the folder where that matters).
int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
    {
        Disk& d = disk();
        std::lock_guard lock(d.mutex);
        if (!d.cut) d.files.erase(name);
    }
    return real_vfs->xDelete(real_vfs, name, sync_dir);
}

}  // namespace

PowerCutVfs::PowerCutVfs() {
    real_vfs = sqlite3_vfs_find(nullptr);
    if (real_vfs == nullptr || real_vfs->iVersion < 2) std::abort();
    // The real VFS's other entries (and its pAppData, which they read) serve as they are.
    static sqlite3_vfs vfs = *real_vfs;
    vfs.pNext = nullptr;
    vfs.zName = vfs_name;
    vfs.szOsFile = static_cast<int>(sizeof(File)) + real_vfs->szOsFile;
    vfs.xOpen = x_open;
    vfs.xDelete = x_delete;
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) std::abort();
}

PowerCutVfs& PowerCutVfs::get() {
    static PowerCutVfs instance;
    return instance;
}

std::string PowerCutVfs::uri(const std::string& path) { return "file:" + path + "?vfs=" + vfs_name; }

void PowerCutVfs::reset() {
    Disk& d = disk();
    std::lock_guard lock(d.mutex);
    d.files.clear();
    d.fail_next.reset();
    d.cut = false;
}

void PowerCutVfs::fail_next_sync(const std::string& suffix) {
    Disk& d = disk();
    std::lock_guard lock(d.mutex);
    d.fail_next = suffix;
}

void PowerCutVfs::cut() {
    Disk& d = disk();
    std::lock_guard lock(d.mutex);
    d.cut = true;
}

void PowerCutVfs::restore(const std::filesystem::path& from, const std::filesystem::path& to) const {
    namespace fs = std::filesystem;
    const fs::path folder = fs::weakly_canonical(from);
    Disk& d = disk();
    std::lock_guard lock(d.mutex);
    // An earlier test's database may still be closing into the same map: only `from` counts.
    for (const auto& [path, file] : d.files) {
        if (!file.ever_synced || fs::weakly_canonical(path).parent_path() != folder) continue;
        std::ofstream out(to / fs::path(path).filename(), std::ios::binary | std::ios::trunc);
        out.write(file.synced.data(), static_cast<std::streamsize>(file.synced.size()));
    }
}

}  // namespace quorvex::test
