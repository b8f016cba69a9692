// SPDX-License-Identifier: Apache-2.0

// Another user swapping two names of a directory without pause, as an
// attacker would between a victim's checks and uses: a forked child that
// takes the directory's descriptor, becomes nobody and exchanges the two
// names with renameat2(RENAME_EXCHANGE) until it is stopped. The number of
// exchanges made is shared with the parent, to show the race was run.
#ifndef DEVCRYPT_TEST_SWAPPER_H
#define DEVCRYPT_TEST_SWAPPER_H

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace dctest {

inline constexpr uid_t kNobody = 65534;

// The run count of a race loop: DEVCRYPT_RACE_RUNS when set (a full
// measure), else bounded for CI.
inline long race_runs()
{
    const char *env = std::getenv("DEVCRYPT_RACE_RUNS");
    const long n = env != nullptr ? std::strtol(env, nullptr, 10) : 0;
    return n > 0 ? n : 200;
}
// A loop stops at this many seconds whatever its count (not with a full
// measure).
inline int race_seconds()
{
    return std::getenv("DEVCRYPT_RACE_RUNS") != nullptr ? 24 * 3600 : 120;
}

class Swapper {
public:
    // Swaps a and b in the directory dir (a path, opened here as the caller).
    Swapper(const std::string &dir, const char *a, const char *b)
    {
        void *shared = ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) {
            return;
        }
        count_ = static_cast<std::atomic<std::uint64_t> *>(shared);
        const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
                ::_exit(2);
            }
            for (;;) {
                if (::syscall(SYS_renameat2, fd, a, fd, b, RENAME_EXCHANGE) == 0) {
                    count_->fetch_add(1, std::memory_order_relaxed);
                }
            }
        }
        ::close(fd);
    }
    Swapper(const Swapper &) = delete;
    Swapper &operator=(const Swapper &) = delete;
    ~Swapper()
    {
        stop();
        if (count_ != nullptr) {
            ::munmap(count_, sizeof(std::uint64_t));
        }
    }
    bool running() const { return pid_ > 0; }
    // Stops the child; the names are then as its last exchange left them.
    void stop()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    std::uint64_t exchanges() const { return count_ != nullptr ? count_->load() : 0; }

private:
    pid_t pid_ = -1;
    std::atomic<std::uint64_t> *count_ = nullptr;
};

} // namespace dctest

#endif // DEVCRYPT_TEST_SWAPPER_H
