// Preloaded into the host by `load_driver --sync-delay MS`: every fsync and fdatasync first
// sleeps QUORVEX_SYNC_DELAY_MS milliseconds, as on a slow disk, then makes the real call.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

void slow_disk() {
    static const long delay_ns = [] {
        const char* ms = std::getenv("QUORVEX_SYNC_DELAY_MS");
        return ms != nullptr ? std::atol(ms) * 1'000'000L : 0L;
    }();
    if (delay_ns <= 0) return;
    timespec left{delay_ns / 1'000'000'000L, delay_ns % 1'000'000'000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

using SyncCall = int (*)(int);

SyncCall next(const char* name) { return reinterpret_cast<SyncCall>(dlsym(RTLD_NEXT, name)); }

int after_delay(SyncCall real, int fd) {
    const int saved = errno;
    slow_disk();
    errno = saved;
    return real(fd);
}

}  // namespace

extern "C" int fdatasync(int fd) {
    static const SyncCall real = next("fdatasync");
    return after_delay(real, fd);
}

extern "C" int fsync(int fd) {
    static const SyncCall real = next("fsync");
    return after_delay(real, fd);
}
