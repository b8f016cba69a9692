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

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

    dctest::Swapper swapper(parent, "store", "theirs");
    ASSERT_TRUE(swapper.running());
    const long runs = dctest::race_runs();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(dctest::race_seconds());
    const std::string text = "a text of the store";
    long done = 0;
    long written = 0;
    for (; done < runs && std::chrono::steady_clock::now() < deadline; ++done) {
        written += set_config_data_temp(419, text.data(), static_cast<int>(text.size())) == 0;
    }
    swapper.stop();
    ::unsetenv("DEVCRYPT_STORE_DIR");
    // Whichever name each directory has now: the one nobody owns holds
    // nothing the store wrote.
    int into_theirs = 0;
    for (const std::string &d : {store, theirs}) {
        struct stat st {};
        ASSERT_EQ(::stat(d.c_str(), &st), 0);
        if (st.st_uid == dctest::kNobody) {
            into_theirs = static_cast<int>(dctest::names_in(d).size());
        }
    }
    std::printf("swapped store directory: %ld writes, %ld succeeded, %d files in nobody's "
                "directory, %llu exchanges\n",
                done, written, into_theirs, static_cast<unsigned long long>(swapper.exchanges()));
    EXPECT_GT(swapper.exchanges(), 0U);
    EXPECT_GT(written, 0);
    EXPECT_EQ(into_theirs, 0);
}

} // namespace
