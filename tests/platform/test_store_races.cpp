// SPDX-License-Identifier: Apache-2.0

// The store stand-in's writes against another user (nobody) who owns the
// directory above the store and swaps the store with a directory of its own
// without pause: every write lands in the store the walk checked, none in
// the other directory. A loop bounded for CI (DEVCRYPT_RACE_RUNS sets a
// full measure); it needs root.
#include "data_management.h"
#include "swapper.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(StoreRace, SwappedDirectoryTakesNoWrite)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: another user (nobody) swaps the store directory";
    }
    const dctest::TempDir tmp;
    const std::string parent = tmp.file("parent");
    ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
    ASSERT_EQ(::chown(parent.c_str(), dctest::kNobody, dctest::kNobody), 0);
    const std::string store = parent + "/store";
    const std::string theirs = parent + "/theirs";
    ASSERT_EQ(::mkdir(store.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(theirs.c_str(), 0777), 0);
    ASSERT_EQ(::chown(theirs.c_str(), dctest::kNobody, dctest::kNobody), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
    ::setenv("DEVCRYPT_STORE_DIR", store.c_str(), 1);

    // Nobody's directory, whatever its name: what the store writes into it
    // is counted and removed after each write.
    const int their_fd = ::open(theirs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(their_fd, 0);
    const auto take_theirs = [their_fd] {
        DIR *d = ::fdopendir(::dup(their_fd));
        int found = 0;
        if (d == nullptr) {
            return found;
        }
        ::rewinddir(d);
        while (const dirent *e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                ++found;
                (void)::unlinkat(their_fd, e->d_name, 0);
            }
        }
        ::closedir(d);
        return found;
    };

    dctest::Swapper swapper(parent, "store", "theirs");
    ASSERT_TRUE(swapper.running());
    const long runs = dctest::race_runs();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(dctest::race_seconds());
    const std::string text = "a text of the store";
    long done = 0;
    long written = 0;
    long into_theirs = 0;
    for (; done < runs && std::chrono::steady_clock::now() < deadline; ++done) {
        written += set_config_data_temp(419, text.data(), static_cast<int>(text.size())) == 0;
        into_theirs += take_theirs() > 0;
    }
    swapper.stop();
    ::close(their_fd);
    ::unsetenv("DEVCRYPT_STORE_DIR");
    std::printf("swapped store directory: %ld writes, %ld succeeded, %ld into nobody's "
                "directory, %llu exchanges\n",
                done, written, into_theirs, static_cast<unsigned long long>(swapper.exchanges()));
    EXPECT_GT(swapper.exchanges(), 0U);
    EXPECT_GT(written, 0);
    EXPECT_EQ(into_theirs, 0);
}

} // namespace
