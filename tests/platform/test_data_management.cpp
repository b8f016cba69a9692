// SPDX-License-Identifier: Apache-2.0

// The file-backed configuration store (libdata_management.so) on real files
// in a temporary directory, and the managed pair on top of it. Writers that
// are stopped or killed inside a write are forked children.

// This program defines openat64 itself (below); a fortified build would also
// define it, inline, in <fcntl.h>.
#undef _FORTIFY_SOURCE
#include "data_management.h"
#include "devcrypt.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// What this process does once the store has taken an entry's lock, at its
// next sync of a written text, or at its next rename of a temporary over an
// entry: go on, stop (SIGSTOP) or die (SIGKILL). Each takes effect once.
enum class At { GoOn, Stop, Die };
At g_at_lock = At::GoOn;
At g_at_sync = At::GoOn;
At g_at_rename = At::GoOn;
// Times this process found a lock held or paused.
int g_waits = 0;
// Refuse unnamed files (O_TMPFILE), as a file system without them does.
bool g_no_unnamed = false;

void act(At &at)
{
    const At now = at;
    at = At::GoOn;
    if (now == At::Stop) {
        (void)raise(SIGSTOP);
    } else if (now == At::Die) {
        (void)raise(SIGKILL);
    }
}

} // namespace

// Defined in the test program, so they take the place of the C library's for
// the store stand-in too.
extern "C" int fsync(int fd)
{
    using Fn = int (*)(int);
    static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fsync"));
    act(g_at_sync);
    return real(fd);
}

extern "C" int flock(int fd, int op)
{
    using Fn = int (*)(int, int);
    static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "flock"));
    const int rc = real(fd, op);
    if (rc != 0 && errno == EWOULDBLOCK) {
        ++g_waits;
    } else if (rc == 0 && (op & LOCK_EX) != 0) {
        act(g_at_lock);
    }
    return rc;
}

extern "C" int nanosleep(const struct timespec *duration, struct timespec *rest)
{
    using Fn = int (*)(const struct timespec *, struct timespec *);
    static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "nanosleep"));
    ++g_waits;
    return real(duration, rest);
}

// The store renames relative to its directory's descriptor.
extern "C" int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    using Fn = int (*)(int, const char *, int, const char *);
    static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "renameat"));
    act(g_at_rename);
    return real(from_dir, from, to_dir, to);
}

// The build uses 64-bit file offsets, so the store's openat() is openat64.
extern "C" int openat64(int dir, const char *path, int flags, ...)
{
    using Fn = int (*)(int, const char *, int, ...);
    static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "openat64"));
    const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
    if (g_no_unnamed && unnamed) {
        errno = EOPNOTSUPP;
        return -1;
    }
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || unnamed) {
        std::va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return real(dir, path, flags, mode);
}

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

struct MissingStore {
    const char *name;
    const char *store; // the store path, relative to the test's directory
    const char *made;  // the directory that the first write makes
};

class StoreMissing : public Store, public ::testing::WithParamInterface<MissingStore> {};

// A store that does not exist yet reads as the provisioned entries, empty,
// and a read makes nothing: the first write makes the directory, and any
// missing parent, private to its owner.
TEST_P(StoreMissing, ReadsAsTheProvisionedEntriesAndMakesNothing)
{
    const MissingStore &c = GetParam();
    ASSERT_EQ(::mkdir(tmp_.file("real").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("real", tmp_.file("own-link").c_str()), 0);
    ::setenv("DEVCRYPT_STORE_DIR", tmp_.file(c.store).c_str(), 1);
    const std::vector<std::string> before = names_in(tmp_.path());
    for (const int id : {419, 420, 421}) {
        SCOPED_TRACE(id);
        std::vector<char> buf(8, '#');
        ASSERT_EQ(get_config_data(id, buf.data(), 8), 0);
        EXPECT_EQ(buf[0], '\0');
        EXPECT_EQ(buf[1], '#');
    }
    // An entry that is not provisioned exists only once written.
    EXPECT_NE(read_entry(7).rc, 0);
    EXPECT_EQ(names_in(tmp_.path()), before);
    EXPECT_TRUE(names_in(tmp_.file("real")).empty()) << "a read made a directory";

    ASSERT_EQ(write_entry(7, "seven"), 0);
    EXPECT_EQ(mode_of(tmp_.file(c.made)), 0700U);
    EXPECT_EQ(dctest::read_file(tmp_.file(c.store) + "/7"), "seven");
    EXPECT_EQ(read_entry(7).text, "seven");
    EXPECT_EQ(read_entry(419).text, "");
}

INSTANTIATE_TEST_SUITE_P(Paths, StoreMissing,
                         ::testing::Values(MissingStore{"Directory", "store", "store"},
                                           MissingStore{"WithItsParents", "a/b/store", "a"},
                                           MissingStore{"UnderOwnLink", "own-link/store",
                                                        "real/store"},
                                           MissingStore{"WithDotAndSlashes", "store/./", "store"}),
                         dctest::case_name);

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
    ASSERT_EQ(write_entry(421, "C0FFEE"), 0);
    EXPECT_EQ(mode_of(tmp_.file("a")), 0700U);
    EXPECT_EQ(mode_of(tmp_.file("a/b")), 0700U);
    EXPECT_EQ(mode_of(nested), 0700U);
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

// No child of these tests may run longer: a store call that blocks for ever
// ends it with SIGALRM, and the test fails instead of hanging.
constexpr unsigned kChildBound = 60;

// dctest::in_child for a body that must end within kChildBound seconds.
int in_bounded_child(const std::function<int()> &body)
{
    return dctest::in_child([&body] {
        (void)::alarm(kChildBound);
        return body();
    });
}

// Forks a writer that runs body, in which it stops itself, and exits with
// body's result once continued. Its pid, once it has stopped; -1 when it
// could not start or ended instead.
pid_t stopped_child(const std::function<int()> &body)
{
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(body());
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status) ? pid : -1;
}

// Continues a stopped child and waits for it: its exit status, or -1 when
// it did not exit.
int continued(pid_t pid)
{
    int status = 0;
    if (::kill(pid, SIGCONT) != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

constexpr uid_t kOtherUser = 65534;

struct Link {
    const char *path;   // relative to the test's directory
    const char *target; // as written in the link; "@x" stands for the absolute path of x
    bool others;        // the link belongs to another user
};

struct LinkedDir {
    const char *name;
    std::vector<Link> links;
    const char *store; // the store path, relative to the test's directory
    bool usable;
};

class StoreLinkedDir : public Store, public ::testing::WithParamInterface<LinkedDir> {};

// A store path is used only when every symbolic link met while it is
// resolved, in any component and in any link's target, belongs to the caller
// or to root: the owner of a link decides, and can later change, which
// directory holds the pair. DIR/. and DIR/ are DIR. The directory itself,
// top/real, is the caller's in every case.
TEST_P(StoreLinkedDir, UsedOnlyThroughLinksOfTheCallerOrRoot)
{
    const LinkedDir &c = GetParam();
    const bool others = std::ranges::any_of(c.links, [](const Link &l) { return l.others; });
    if (others && ::geteuid() != 0) {
        GTEST_SKIP() << "giving a link to another user needs root";
    }
    ASSERT_EQ(::mkdir(tmp_.file("top").c_str(), 0755), 0);
    const std::string real = tmp_.file("top/real");
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    for (const Link &l : c.links) {
        const std::string target = l.target[0] == '@' ? tmp_.file(l.target + 1) : l.target;
        ASSERT_EQ(::symlink(target.c_str(), tmp_.file(l.path).c_str()), 0) << l.path;
        if (l.others) {
            ASSERT_EQ(::lchown(tmp_.file(l.path).c_str(), kOtherUser, kOtherUser), 0);
        }
    }
    ::setenv("DEVCRYPT_STORE_DIR", tmp_.file(c.store).c_str(), 1);
    dctest::write_file(real + "/419", "010001");
    ASSERT_EQ(::chmod((real + "/419").c_str(), 0600), 0);

    std::vector<char> buf(16, '#');
    const int rc = get_config_data(419, buf.data(), 16);
    EXPECT_EQ(rc == 0, c.usable);
    if (!c.usable) {
        EXPECT_EQ(buf, std::vector<char>(16, '#'));
    }
    EXPECT_EQ(get_config_data(421, buf.data(), 16) == 0, c.usable) << "a provisioned entry";
    EXPECT_EQ(write_entry(420, "ABCD") == 0, c.usable);
    EXPECT_EQ(exists(real + "/420"), c.usable);
}

// "store" leads to top/real, directly or through "hop"; "up" leads to top.
const LinkedDir kLinkedDirs[] = {
    {"OwnLink", {{"store", "top/real", false}}, "store", true},
    {"OwnLinks", {{"hop", "top/real", false}, {"store", "@hop", false}}, "store", true},
    {"OwnLinkThenDot", {{"store", "top/real", false}}, "store/.", true},
    {"OwnParentLink", {{"up", "top", false}}, "up/real", true},
    {"OwnLinkThroughOwnParentLink",
     {{"up", "top", false}, {"store", "up/real", false}},
     "store",
     true},
    {"LinkOfAnotherUser", {{"store", "top/real", true}}, "store", false},
    {"HopOfAnotherUser", {{"hop", "top/real", true}, {"store", "@hop", false}}, "store", false},
    {"BothOfAnotherUser", {{"hop", "top/real", true}, {"store", "@hop", true}}, "store", false},
    {"LinkOfAnotherUserThenDot", {{"store", "top/real", true}}, "store/.", false},
    {"LinkOfAnotherUserThenSlash", {{"store", "top/real", true}}, "store/", false},
    {"LinkOfAnotherUserThenDotDot", {{"store", "top/real", true}}, "store/../real", false},
    {"ParentLinkOfAnotherUser", {{"up", "top", true}}, "up/real", false},
    {"OwnLinkThroughParentLinkOfAnotherUser",
     {{"up", "top", true}, {"store", "up/real", false}},
     "store",
     false},
    {"OwnLinkThroughAbsoluteParentLinkOfAnotherUser",
     {{"up", "@top", true}, {"store", "@up/real", false}},
     "store",
     false},
};

INSTANTIATE_TEST_SUITE_P(Links, StoreLinkedDir, ::testing::ValuesIn(kLinkedDirs),
                         dctest::case_name);

// A link of root is trusted by every caller: a caller other than root uses
// its own directory through it.
TEST_F(Store, RootsLinkServesAnotherCaller)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "making a link of root needs root";
    }
    const std::string real = tmp_.file("real");
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(::chown(real.c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::symlink("real", dir().c_str()), 0);
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0711), 0);
    const int rc = dctest::in_child([] {
        if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) {
            return 2;
        }
        const char *store = std::getenv("DEVCRYPT_STORE_DIR");
        if (store == nullptr || ::access(store, X_OK) != 0) {
            return 3; // the temporary directory's parents are closed to others
        }
        std::array<char, 16> buf{};
        return write_entry(420, "ABCD") == 0 && get_config_data(420, buf.data(), 16) == 0 &&
                       std::string(buf.data()) == "ABCD"
                   ? 0
                   : 1;
    });
    if (rc == 3) {
        GTEST_SKIP() << "another user cannot reach " << tmp_.path();
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(dctest::read_file(real + "/420"), "ABCD");
}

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

// ------------------------------------------------- writers that stop or die

// A writer stopped while it holds an entry's lock (inside its write, at the
// sync) holds up only the writers of that entry, and those for 5 s: then
// their write fails and the entry keeps its text. Readers do not wait.
TEST_F(Store, StoppedWriterHoldsUpItsEntryForFiveSecondsOnly)
{
    ASSERT_EQ(write_entry(419, "old"), 0);
    const pid_t writer = stopped_child([] {
        g_at_sync = At::Stop;
        return write_entry(419, "from the stopped writer");
    });
    ASSERT_GT(writer, 0);

    EXPECT_EQ(read_entry(419).text, "old");
    EXPECT_EQ(write_entry(421, "another entry"), 0);
    const auto start = std::chrono::steady_clock::now();
    const int contender = in_bounded_child([] { return write_entry(419, "late") == -1 ? 0 : 1; });
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(contender, 0) << "1: the write went through; 142: it was still waiting after "
                            << kChildBound << " s";
    EXPECT_GE(waited, std::chrono::seconds(5));
    EXPECT_EQ(read_entry(419).text, "old");

    // Once it goes on, the stopped writer's write completes, and so do later
    // ones.
    EXPECT_EQ(continued(writer), 0);
    EXPECT_EQ(read_entry(419).text, "from the stopped writer");
    EXPECT_EQ(write_entry(419, "after"), 0);
    EXPECT_EQ(read_entry(419).text, "after");
    EXPECT_EQ(names_in(dir()), (std::vector<std::string>{"419", "421"}));
}

enum class Step { Lock, Sync, Rename };

struct KilledWriter {
    const char *name;
    bool unnamed;    // the store may link unnamed files
    Step killed_at;  // once it holds the lock, at the sync, at the rename
    bool named_copy; // a file with a name keeps the text after the kill
};

class StoreKilledWriter : public Store, public ::testing::WithParamInterface<KilledWriter> {};

bool file_holds(const std::string &path, const std::string &text)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           dctest::read_file(path).find(text) != std::string::npos;
}

// A writer killed inside its write leaves the entry as it was. Where the
// file system has unnamed files, its text has no name until just before the
// rename; a temporary that keeps it stays through reads and through writes of
// other entries, and goes at the next write of its own entry. The lock file
// it held is left too, and the next writer of the entry takes it at once,
// without waiting, and removes it.
TEST_P(StoreKilledWriter, TextThatNeverReachedTheStoreGoesAtTheNextWrite)
{
    const KilledWriter &c = GetParam();
    if (c.unnamed) {
        const int fd = ::open(tmp_.path().c_str(), O_TMPFILE | O_RDWR, 0600);
        if (fd < 0) {
            GTEST_SKIP() << "this file system has no unnamed files";
        }
        ::close(fd);
    }
    g_no_unnamed = !c.unnamed;
    const std::string secret = "private exponent " + std::string(c.name);
    ASSERT_EQ(write_entry(420, "old"), 0);
    const int killed = dctest::in_child([&] {
        switch (c.killed_at) {
        case Step::Lock:
            g_at_lock = At::Die;
            break;
        case Step::Sync:
            g_at_sync = At::Die;
            break;
        case Step::Rename:
            g_at_rename = At::Die;
            break;
        }
        return write_entry(420, secret);
    });
    ASSERT_EQ(killed, 128 + SIGKILL);
    const auto named_copies = [&] {
        int n = 0;
        for (const std::string &name : names_in(dir())) {
            n += file_holds(dir() + "/" + name, secret) ? 1 : 0;
        }
        return n;
    };
    EXPECT_EQ(named_copies(), c.named_copy ? 1 : 0);
    EXPECT_TRUE(exists(dir() + "/.420.lock")) << "the killed writer left no lock file";
    EXPECT_EQ(read_entry(420).text, "old");
    ASSERT_EQ(write_entry(421, "another entry"), 0);
    EXPECT_EQ(named_copies(), c.named_copy ? 1 : 0);

    g_waits = 0;
    ASSERT_EQ(write_entry(420, "new"), 0);
    EXPECT_EQ(g_waits, 0) << "the next write waited for the killed writer's lock";
    EXPECT_EQ(named_copies(), 0);
    EXPECT_EQ(read_entry(420).text, "new");
    EXPECT_EQ(names_in(dir()), (std::vector<std::string>{"420", "421"}));
    g_no_unnamed = false;
}

INSTANTIATE_TEST_SUITE_P(
    Kills, StoreKilledWriter,
    ::testing::Values(KilledWriter{"UnnamedAtLock", true, Step::Lock, false},
                      KilledWriter{"UnnamedAtSync", true, Step::Sync, false},
                      KilledWriter{"UnnamedAtRename", true, Step::Rename, true},
                      KilledWriter{"NamedAtLock", false, Step::Lock, false},
                      KilledWriter{"NamedAtSync", false, Step::Sync, true},
                      KilledWriter{"NamedAtRename", false, Step::Rename, true}),
    dctest::case_name);

enum class Kind { Fifo, Socket, Directory, Link };

struct NotRegular {
    const char *name;
    Kind kind;
    bool replaced; // a write replaces it
};

class StoreNotRegular : public Store, public ::testing::WithParamInterface<NotRegular> {};

// An entry that is not a regular file is refused at once, without blocking
// (a FIFO would block a reader that opened it for reading until a writer
// came), and the buffer is untouched.
TEST_P(StoreNotRegular, ReadRefusedWithoutWaiting)
{
    const NotRegular &c = GetParam();
    ASSERT_EQ(write_entry(421, "a regular entry"), 0);
    const std::string path = entry(420);
    switch (c.kind) {
    case Kind::Fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
    case Kind::Socket:
        ASSERT_EQ(::mknod(path.c_str(), S_IFSOCK | 0600, 0), 0);
        break;
    case Kind::Directory:
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        break;
    case Kind::Link:
        ASSERT_EQ(::symlink("421", path.c_str()), 0);
        break;
    }
    const int reader = in_bounded_child([] {
        std::vector<char> buf(32, '#');
        const bool refused =
            get_config_data(420, buf.data(), 32) != 0 && buf == std::vector<char>(32, '#');
        return refused ? 0 : 1;
    });
    EXPECT_EQ(reader, 0) << "1: read, or wrote to the buffer; 142: still blocked after "
                         << kChildBound << " s";
    EXPECT_EQ(write_entry(420, "ABCD") == 0, c.replaced);
    if (c.replaced) {
        EXPECT_EQ(read_entry(420).text, "ABCD");
    }
    EXPECT_EQ(read_entry(421).text, "a regular entry");
}

INSTANTIATE_TEST_SUITE_P(Kinds, StoreNotRegular,
                         ::testing::Values(NotRegular{"Fifo", Kind::Fifo, true},
                                           NotRegular{"Socket", Kind::Socket, true},
                                           NotRegular{"Directory", Kind::Directory, false},
                                           NotRegular{"Link", Kind::Link, true}),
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

// A writer stopped inside its write of the first entry of an empty store
// does not hold up the device's key for ever: http_rsa_getPubKey's writes of
// that entry each fail after their wait, and it hands out a pair.
TEST_F(Store, ManagedPairWithAWriterStoppedOnAnEmptyStore)
{
    const pid_t writer = stopped_child([] {
        g_at_sync = At::Stop;
        return write_entry(419, "010001");
    });
    ASSERT_GT(writer, 0);
    const int rc = in_bounded_child([] {
        const char *pub = nullptr;
        const char *mod = nullptr;
        return http_rsa_getPubKey(&pub, &mod, 512) == 0 && pub != nullptr && mod != nullptr &&
                       std::string(mod).size() == 128
                   ? 0
                   : 1;
    });
    EXPECT_EQ(rc, 0) << "142: still blocked after " << kChildBound << " s";
    EXPECT_EQ(continued(writer), 0);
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
