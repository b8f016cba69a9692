// The file-backed configuration store (libdata_management.so) on real files
// in a temporary directory, and the managed pair on top of it.
#include "data_management.h"
#include "devcrypt.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using dctest::PrintTo;

using dctest::TempDir;

mode_t mode_of(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

bool exists(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

using dctest::names_in;

int write_entry(int id, const std::string &text)
{
    return set_config_data_temp(id, text.data(), static_cast<int>(text.size()));
}

struct Read {
    int rc;
    std::string text;
};

Read read_entry(int id, int size = 4096)
{
    std::vector<char> buf(static_cast<std::size_t>(size > 0 ? size : 1), '#');
    const int rc = get_config_data(id, buf.data(), size);
    return {rc, rc == 0 ? std::string(buf.data()) : std::string()};
}

class Store : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The store's modes must not depend on the caller's umask.
        old_umask_ = ::umask(0);
        ::unsetenv("XDG_STATE_HOME");
        ::setenv("DEVCRYPT_STORE_DIR", dir().c_str(), 1);
    }
    void TearDown() override { ::umask(old_umask_); }

    std::string dir() const { return tmp_.file("store"); }
    std::string entry(int id) const { return dir() + "/" + std::to_string(id); }

    TempDir tmp_;
    mode_t old_umask_ = 0;
};

TEST_F(Store, ProvisionedEntriesReadEmptyBeforeAnyWrite)
{
    for (const int id : {419, 420, 421}) {
        SCOPED_TRACE(id);
        std::vector<char> buf(8, '#');
        ASSERT_EQ(get_config_data(id, buf.data(), 8), 0);
        EXPECT_EQ(buf[0], '\0');
        EXPECT_EQ(buf[1], '#');
        EXPECT_FALSE(exists(entry(id))); // nothing is written by a read
    }
    // The directory was made, private to its owner.
    EXPECT_EQ(mode_of(dir()), 0700U);
    // An entry that is not provisioned exists only once written.
    EXPECT_NE(read_entry(7).rc, 0);
    ASSERT_EQ(write_entry(7, "seven"), 0);
    EXPECT_EQ(read_entry(7).text, "seven");
}

class StoreRoundTrip : public Store, public ::testing::WithParamInterface<std::string> {};

TEST_P(StoreRoundTrip, ReadGivesWhatWasLastWritten)
{
    ASSERT_EQ(write_entry(420, "something older and longer than the text"), 0);
    ASSERT_EQ(write_entry(420, GetParam()), 0);
    const Read r = read_entry(420);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, GetParam());
    // The file holds exactly the text, without a terminator.
    EXPECT_EQ(dctest::read_file(entry(420)), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Texts, StoreRoundTrip,
                         ::testing::Values(std::string(), std::string("010001"),
                                           std::string(128, 'A'), std::string(2048, '7'),
                                           std::string("tab\tand\nnewline")));

TEST_F(Store, WriteReplacesTheEntryAtOnce)
{
    const std::string old_text(600, 'O');
    ASSERT_EQ(write_entry(421, old_text), 0);
    struct stat before {};
    ASSERT_EQ(::stat(entry(421).c_str(), &before), 0);

    // A reader that opened the old entry keeps reading all of it.
    const int fd = ::open(entry(421).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write_entry(421, "NEW"), 0);
    std::string seen(700, '\0');
    const ssize_t n = ::read(fd, seen.data(), seen.size());
    ::close(fd);
    ASSERT_EQ(n, 600);
    seen.resize(600);
    EXPECT_EQ(seen, old_text);

    struct stat after {};
    ASSERT_EQ(::stat(entry(421).c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino); // a new file was renamed in
    EXPECT_EQ(read_entry(421).text, "NEW");
    EXPECT_EQ(names_in(dir()), (std::vector<std::string>{"421"})); // no temporary left
}

TEST_F(Store, FailedWriteLeavesNoTemporaryAndTheOldEntry)
{
    ASSERT_EQ(write_entry(419, "010001"), 0);
    // An entry that cannot be replaced: a directory stands in its place.
    ASSERT_EQ(::mkdir(entry(420).c_str(), 0700), 0);
    EXPECT_NE(write_entry(420, "ABCD"), 0);
    EXPECT_EQ(names_in(dir()), (std::vector<std::string>{"419", "420"}));
    EXPECT_EQ(read_entry(419).text, "010001");
    // Reading it is an I/O failure, not an empty entry.
    EXPECT_NE(read_entry(420).rc, 0);
}

TEST_F(Store, EntryFilesAreOwnerOnly)
{
    ASSERT_EQ(write_entry(420, "ABCDEF"), 0);
    EXPECT_EQ(mode_of(entry(420)), 0600U);
    EXPECT_EQ(mode_of(dir()), 0700U);

    // An entry that someone left readable by all becomes private on replace.
    dctest::write_file(entry(421), "old");
    ASSERT_EQ(::chmod(entry(421).c_str(), 0644), 0);
    ASSERT_EQ(write_entry(421, "new"), 0);
    EXPECT_EQ(mode_of(entry(421)), 0600U);
}

struct SizeCase {
    const char *name;
    std::string text;
    int size;
    bool ok;
};

class StoreSize : public Store, public ::testing::WithParamInterface<SizeCase> {};

// A read succeeds only when the text and its NUL fit; either way nothing is
// written at or beyond the given size, and a failed read writes nothing.
TEST_P(StoreSize, TextAndNulMustFit)
{
    const SizeCase &c = GetParam();
    if (!c.text.empty()) {
        ASSERT_EQ(write_entry(419, c.text), 0);
    }
    std::vector<char> buf(32, '#');
    const int rc = get_config_data(419, buf.data(), c.size);
    EXPECT_EQ(rc == 0, c.ok);
    std::vector<char> expected(32, '#');
    if (c.ok) {
        std::copy(c.text.begin(), c.text.end(), expected.begin());
        expected[c.text.size()] = '\0';
    }
    EXPECT_EQ(buf, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, StoreSize,
    ::testing::Values(SizeCase{"Exact", "ABCDEF", 7, true}, SizeCase{"Roomy", "ABCDEF", 20, true},
                      SizeCase{"NoRoomForNul", "ABCDEF", 6, false},
                      SizeCase{"One", "ABCDEF", 1, false}, SizeCase{"Zero", "ABCDEF", 0, false},
                      SizeCase{"Negative", "ABCDEF", -1, false},
                      SizeCase{"MostNegative", "ABCDEF", INT_MIN, false},
                      SizeCase{"EmptyInOne", "", 1, true}, SizeCase{"EmptyInZero", "", 0, false}),
    dctest::case_name);

TEST_F(Store, NullBufferIsRefused)
{
    EXPECT_NE(get_config_data(419, nullptr, 16), 0);
}

TEST_F(Store, BadWritesAreRefusedAndKeepTheEntry)
{
    ASSERT_EQ(write_entry(420, "KEEP"), 0);
    EXPECT_NE(set_config_data_temp(420, "XYZ", -1), 0);
    EXPECT_NE(set_config_data_temp(420, "XYZ", INT_MIN), 0);
    EXPECT_NE(set_config_data_temp(420, nullptr, 3), 0);
    EXPECT_EQ(read_entry(420).text, "KEEP");
    EXPECT_EQ(names_in(dir()), (std::vector<std::string>{"420"}));
}

std::string value_for(int id)
{
    std::string v = "v";
    v.append(std::to_string(id));
    return v;
}

TEST_F(Store, IdsNameFilesInsideTheDirectory)
{
    const std::vector<int> ids = {0, -1, INT_MIN, INT_MAX, 419};
    for (const int id : ids) {
        ASSERT_EQ(write_entry(id, value_for(id)), 0) << id;
    }
    for (const int id : ids) {
        EXPECT_EQ(read_entry(id).text, value_for(id)) << id;
        EXPECT_EQ(dctest::read_file(entry(id)), value_for(id)) << id;
    }
    std::vector<std::string> expected;
    expected.reserve(ids.size());
    for (const int id : ids) {
        expected.push_back(std::to_string(id));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir()), expected);
    EXPECT_EQ(names_in(tmp_.path()), (std::vector<std::string>{"store"}));
}

TEST_F(Store, NestedMissingDirectoriesAreCreatedPrivate)
{
    const std::string nested = tmp_.file("a/b/store");
    ::setenv("DEVCRYPT_STORE_DIR", nested.c_str(), 1);
    EXPECT_EQ(read_entry(421).rc, 0);
    EXPECT_EQ(mode_of(tmp_.file("a")), 0700U);
    EXPECT_EQ(mode_of(tmp_.file("a/b")), 0700U);
    EXPECT_EQ(mode_of(nested), 0700U);
    ASSERT_EQ(write_entry(421, "C0FFEE"), 0);
    EXPECT_EQ(dctest::read_file(nested + "/421"), "C0FFEE");
}

struct Unusable {
    const char *name;
    const char *store; // relative to the temporary directory
};

class StoreUnusable : public Store, public ::testing::WithParamInterface<Unusable> {};

TEST_P(StoreUnusable, ReadsAndWritesFail)
{
    dctest::write_file(tmp_.file("plain"), "a regular file");
    ::setenv("DEVCRYPT_STORE_DIR", tmp_.file(GetParam().store).c_str(), 1);
    std::vector<char> buf(16, '#');
    EXPECT_NE(get_config_data(419, buf.data(), 16), 0);
    EXPECT_EQ(buf, std::vector<char>(16, '#'));
    EXPECT_NE(write_entry(419, "010001"), 0);
    EXPECT_EQ(dctest::read_file(tmp_.file("plain")), "a regular file");
}

INSTANTIATE_TEST_SUITE_P(Dirs, StoreUnusable,
                         ::testing::Values(Unusable{"IsAFile", "plain"},
                                           Unusable{"UnderAFile", "plain/store"},
                                           Unusable{"DeepUnderAFile", "plain/a/b"}),
                         dctest::case_name);

struct NotPrivate {
    const char *name;
    bool on_dir;     // the change is made to the directory, else to entry 419
    mode_t mode;     // its new mode
    bool other_user; // and it is given to another user
    bool usable;     // reads (and writes) still work
};

class StoreNotPrivate : public Store, public ::testing::WithParamInterface<NotPrivate> {};

// A store directory or entry that someone else owns or may write is not
// trusted: reads fail as for an unusable directory and leave the buffer
// alone; a directory like that takes no writes either.
TEST_P(StoreNotPrivate, RefusedUnlessOwnedAndWritableByTheOwnerOnly)
{
    const NotPrivate &c = GetParam();
    ASSERT_EQ(write_entry(419, "010001"), 0);
    const std::string target = c.on_dir ? dir() : entry(419);
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    if (c.other_user) {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "giving a file to another user needs root";
        }
        ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    }
    std::vector<char> buf(16, '#');
    const int rc = get_config_data(419, buf.data(), 16);
    if (c.usable) {
        EXPECT_EQ(rc, 0);
        EXPECT_STREQ(buf.data(), "010001");
    } else {
        EXPECT_NE(rc, 0);
        EXPECT_EQ(buf, std::vector<char>(16, '#'));
    }
    if (c.on_dir) {
        EXPECT_EQ(write_entry(420, "ABCD") == 0, c.usable);
        EXPECT_EQ(exists(entry(420)), c.usable);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, StoreNotPrivate,
    ::testing::Values(NotPrivate{"DirWritableByAll", true, 0777, false, false},
                      NotPrivate{"DirWritableByGroup", true, 0770, false, false},
                      NotPrivate{"DirOfAnotherUser", true, 0700, true, false},
                      NotPrivate{"DirReadableByAll", true, 0755, false, true},
                      NotPrivate{"EntryWritableByAll", false, 0666, false, false},
                      NotPrivate{"EntryWritableByGroup", false, 0620, false, false},
                      NotPrivate{"EntryOfAnotherUser", false, 0600, true, false},
                      NotPrivate{"EntryReadableByAll", false, 0644, false, true}),
    dctest::case_name);

struct DefaultDir {
    const char *name;
    const char *store_env; // DEVCRYPT_STORE_DIR, or null for unset
    const char *xdg;       // XDG_STATE_HOME relative to tmp ("" for unset)
    bool xdg_relative;     // give XDG_STATE_HOME as the relative text itself
    const char *expected;  // store directory relative to tmp
};

class StoreDefaultDir : public Store, public ::testing::WithParamInterface<DefaultDir> {};

TEST_P(StoreDefaultDir, PerUserDirectory)
{
    const DefaultDir &d = GetParam();
    if (d.store_env == nullptr) {
        ::unsetenv("DEVCRYPT_STORE_DIR");
    } else {
        ::setenv("DEVCRYPT_STORE_DIR", d.store_env, 1);
    }
    ::setenv("HOME", tmp_.file("home").c_str(), 1);
    if (*d.xdg != '\0') {
        const std::string xdg = d.xdg_relative ? std::string(d.xdg) : tmp_.file(d.xdg);
        ::setenv("XDG_STATE_HOME", xdg.c_str(), 1);
    }
    ASSERT_EQ(write_entry(419, "010001"), 0);
    const std::string where = tmp_.file(d.expected);
    EXPECT_EQ(dctest::read_file(where + "/419"), "010001");
    EXPECT_EQ(mode_of(where), 0700U);
    EXPECT_EQ(read_entry(419).text, "010001");
}

INSTANTIATE_TEST_SUITE_P(
    Env, StoreDefaultDir,
    ::testing::Values(DefaultDir{"Home", nullptr, "", false, "home/.local/state/devcrypt/store"},
                      DefaultDir{"XdgStateHome", nullptr, "xdg", false, "xdg/devcrypt/store"},
                      DefaultDir{"EmptyStoreVar", "", "xdg", false, "xdg/devcrypt/store"},
                      DefaultDir{"RelativeXdgIgnored", nullptr, "rel", true,
                                 "home/.local/state/devcrypt/store"}),
    dctest::case_name);

// The managed pair on the real store: a store never written gives the
// device a pair of its own, kept in private files and reused afterwards.
TEST_F(Store, ManagedPairPersistsInTheStore)
{
    const char *pub = nullptr;
    const char *mod = nullptr;
    ASSERT_EQ(http_rsa_getPubKey(&pub, &mod, 512), 0);
    EXPECT_NE(mod, l_mod);
    EXPECT_EQ(std::string(mod).size(), 128U);
    EXPECT_EQ(dctest::read_file(entry(419)), pub);
    EXPECT_EQ(dctest::read_file(entry(421)), mod);
    const char *all_pub = nullptr;
    const char *all_mod = nullptr;
    const char *all_pri = nullptr;
    ASSERT_EQ(http_rsa_getAllKey(&all_pub, &all_mod, &all_pri, 512), 0);
    EXPECT_EQ(dctest::read_file(entry(420)), all_pri);
    for (const int id : {419, 420, 421}) {
        EXPECT_EQ(mode_of(entry(id)), 0600U) << id;
    }

    const std::string first = mod;
    const char *pub2 = nullptr;
    const char *mod2 = nullptr;
    ASSERT_EQ(http_rsa_getPubKey(&pub2, &mod2, 512), 0);
    EXPECT_EQ(std::string(mod2), first);
    EXPECT_EQ(names_in(dir()), (std::vector<std::string>{"419", "420", "421"}));
}

TEST_F(Store, ManagedPairFallsBackOnAnUnusableStore)
{
    dctest::write_file(tmp_.file("plain"), "x");
    ::setenv("DEVCRYPT_STORE_DIR", tmp_.file("plain/store").c_str(), 1);
    const char *pub = nullptr;
    const char *mod = nullptr;
    ASSERT_EQ(http_rsa_getPubKey(&pub, &mod, 512), 0);
    EXPECT_EQ(pub, l_pub);
    EXPECT_EQ(mod, l_mod);
}

} // namespace
