// SPDX-License-Identifier: Apache-2.0

// How every devcrypt command writes a file: modes, owners, links, files of
// others, and temporary files removed by signals.
#include "devcrypt.h"
#include "test_support.h"
#include "tool_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <numeric>
#include <ostream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace tooltest;

// ----------------------------------------------------------- output files

mode_t mode_of(const std::string &p)
{
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

class ToolOutput : public ToolTest {
protected:
    void SetUp() override
    {
        put("plain.bin", dctest::pseudo_random_bytes(3000, 61));
        ASSERT_EQ(run("encrypt " + q("plain.bin") + " -o " + q("enc.b64") + " " + kKeyOpts).status,
                  0);
    }
    Result decrypt_to(const std::string &name) const
    {
        return run("decrypt " + q("enc.b64") + " -o " + q(name) + " " + kKeyOpts);
    }
    // The same command as another user, where the test runs as root.
    // Root writes any file, so the tool runs as root without the
    // capabilities that bypass file permissions. It keeps root's uid, so it
    // still reaches a build tree under a directory only root may enter.
    Result without_dac_override(const std::string &args) const
    {
        return shell("setpriv --bounding-set=-dac_override,-dac_read_search " + tool_command() +
                     " " + args);
    }
};

TEST_F(ToolOutput, ReplacedFileKeepsItsModeOwnerAndGroup)
{
    dctest::write_file(path("out.bin"), "old");
    ::chmod(path("out.bin").c_str(), 0600);
    ASSERT_EQ(decrypt_to("out.bin").status, 0);
    EXPECT_EQ(get("out.bin"), get("plain.bin"));
    EXPECT_EQ(mode_of(path("out.bin")), 0600U);

    ::chmod(path("out.bin").c_str(), 0640);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(path("out.bin").c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(decrypt_to("out.bin").status, 0);
    EXPECT_EQ(mode_of(path("out.bin")), 0640U);
    if (root) {
        struct stat st {};
        ASSERT_EQ(::stat(path("out.bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534U);
        EXPECT_EQ(st.st_gid, 65534U);
    }
}

TEST_F(ToolOutput, NewFilesOfPlaintextAndKeysArePrivate)
{
    const std::string umask = "umask 022; DEVCRYPT_STORE_DIR=" + q("store") + " " + tool_command();
    genkey("k.txt", 512);
    ASSERT_EQ(
        run("rsa encrypt " + q("plain.bin") + " --key-file " + q("k.txt") + " -o " + q("r.hex"))
            .status,
        1)
        << "binary data is refused";
    put("t.txt", dctest::bytes_of("text"));
    const std::string gcm = " --key " + kKeyHex + " --iv 00";
    struct Case {
        std::string args;
        const char *output;
        mode_t mode;
    };
    const Case cases[] = {
        {"decrypt " + q("enc.b64") + " " + kKeyOpts, "d.bin", 0600},
        {"encrypt " + q("plain.bin") + " " + kKeyOpts, "e.b64", 0644},
        {"rsa encrypt " + q("t.txt") + " --key-file " + q("k.txt"), "r.hex", 0644},
        {"rsa decrypt " + q("r.hex") + " --key-file " + q("k.txt"), "r.txt", 0600},
        {"gcm encrypt " + q("plain.bin") + gcm, "g.gcm", 0644},
        {"gcm decrypt " + q("g.gcm") + gcm, "g.bin", 0600},
        {"rsa genkey --bits 512", "k2.txt", 0600},
        {"store show --reveal", "pair.key", 0600},
        {"store show", "entries.txt", 0644},
    };
    ASSERT_EQ(run("rsa pubkey").status, 0) << "the store holds a pair";
    for (const auto &c : cases) {
        const Result r = shell(umask + " " + c.args + " -o " + q(c.output));
        ASSERT_EQ(r.status, 0) << c.args << ": " << r.err;
        EXPECT_EQ(mode_of(path(c.output)), c.mode) << c.args;
    }
    EXPECT_NE(get("pair.key").find("\npri = "), std::string::npos) << get("pair.key");
}

TEST_F(ToolOutput, SymbolicLinkIsWrittenThrough)
{
    ::mkdir(path("sub").c_str(), 0700);
    dctest::write_file(path("sub/target.bin"), "old");
    ASSERT_EQ(::symlink("sub/target.bin", path("link.bin").c_str()), 0);
    ASSERT_EQ(decrypt_to("link.bin").status, 0);
    struct stat st {};
    ASSERT_EQ(::lstat(path("link.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
    EXPECT_EQ(get("sub/target.bin"), get("plain.bin"));
    // A dangling link makes its target.
    ASSERT_EQ(::symlink("sub/new.bin", path("dangling.bin").c_str()), 0);
    ASSERT_EQ(decrypt_to("dangling.bin").status, 0);
    EXPECT_EQ(get("sub/new.bin"), get("plain.bin"));
    // A hard link is not followed (the manual says so): the other name keeps
    // the old contents.
    dctest::write_file(path("a.bin"), "old");
    ASSERT_EQ(::link(path("a.bin").c_str(), path("b.bin").c_str()), 0);
    ASSERT_EQ(decrypt_to("a.bin").status, 0);
    EXPECT_EQ(get("a.bin"), get("plain.bin"));
    EXPECT_EQ(get("b.bin"), "old");
}

TEST_F(ToolOutput, FileTheUserCannotWriteIsRefused)
{
    dctest::write_file(path("ro.b64"), "old");
    ::chmod(path("ro.b64").c_str(), 0444);
    std::string args = "encrypt " + q("plain.bin") + " -o " + q("ro.b64") + " " + kKeyOpts;
    Result r;
    if (::geteuid() == 0) {
        if (!dctest::have_program("setpriv")) {
            GTEST_SKIP() << "setpriv (util-linux) not installed";
        }
        r = without_dac_override(args);
    } else {
        r = run(args);
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    EXPECT_EQ(get("ro.b64"), "old");
}

TEST_F(ToolOutput, GenkeyKeepsAnExistingKeyUnlessForced)
{
    dctest::write_file(path("k.txt"), "my key\n");
    const Result r = run("rsa genkey --bits 512 -o " + q("k.txt"));
    EXPECT_EQ(r.status, 1);
    expect_one_error_line(r);
    EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
    EXPECT_EQ(get("k.txt"), "my key\n");
    ASSERT_EQ(run("rsa genkey --bits 512 --force -o " + q("k.txt")).status, 0);
    EXPECT_NE(get("k.txt").find("pri = "), std::string::npos);
}

// In a sticky world-writable directory a FIFO or file of another user is
// not written, as the kernel's protected_fifos and protected_regular refuse.
TEST_F(ToolOutput, StickyDirectoryFilesOfOthersAreNotWritten)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to make files of another user";
    }
    ::mkdir(path("tmp").c_str(), 01777);
    ::chmod(path("tmp").c_str(), 01777);
    ASSERT_EQ(::mkfifo(path("tmp/fifo").c_str(), 0666), 0);
    dctest::write_file(path("tmp/file"), "theirs");
    for (const char *name : {"tmp/fifo", "tmp/file"}) {
        ASSERT_EQ(::chown(path(name).c_str(), 65534, 65534), 0);
        // A tool that opens the FIFO would wait for a reader: 20 s at most.
        const Result r = shell("timeout 20 " + tool_command() + " encrypt " + q("plain.bin") +
                               " -o " + q(name) + " " + kKeyOpts);
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_NE(r.err.find("another user"), std::string::npos) << r.err;
    }
    EXPECT_EQ(get("tmp/file"), "theirs");
}

// A symbolic link is followed where the kernel's fs.protected_symlinks=1
// would follow it, whatever the machine's setting: outside a sticky
// world-writable directory, or when the caller or the directory's owner owns
// the link.
struct LinkCase {
    const char *name;
    mode_t dir_mode;
    uid_t dir_owner;
    uid_t link_owner;
    bool followed;
};

const LinkCase kLinks[] = {
    {"OtherUsersLinkInStickyDirectory", 01777, 0, 65534, false},
    {"OtherUsersLinkInStickyDirectoryOfAThird", 01777, 1, 65534, false},
    {"DirectoryOwnersLink", 01777, 65534, 65534, true},
    {"CallersOwnLink", 01777, 65534, 0, true},
    {"OtherUsersLinkInStickyGroupWritableDirectory", 01775, 0, 65534, true},
    {"OtherUsersLinkInWorldWritableDirectory", 0777, 0, 65534, true},
};

using dctest::PrintTo;

class ToolOutputLinks : public ToolTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(ToolOutputLinks, FollowedOnlyAsProtectedSymlinksWould)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to make links of another user";
    }
    const LinkCase &c = GetParam();
    put("plain.bin", dctest::bytes_of("the output"));
    dctest::write_file(path("target.txt"), "root's own file");
    ASSERT_EQ(::mkdir(path("tmp").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(path("tmp").c_str(), c.dir_mode), 0);
    ASSERT_EQ(::chown(path("tmp").c_str(), c.dir_owner, c.dir_owner), 0);
    ASSERT_EQ(::symlink(path("target.txt").c_str(), path("tmp/out.b64").c_str()), 0);
    ASSERT_EQ(::lchown(path("tmp/out.b64").c_str(), c.link_owner, c.link_owner), 0);
    const Result r = run("b64 encode " + q("plain.bin") + " -o " + q("tmp/out.b64"));
    if (c.followed) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(get("target.txt"), "dGhlIG91dHB1dA==");
    } else {
        EXPECT_EQ(r.status, 1) << r.err;
        expect_one_error_line(r);
        EXPECT_NE(r.err.find("tmp/out.b64: a symbolic link of another user in a sticky "
                             "world-writable directory; not followed"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(get("target.txt"), "root's own file");
    }
    struct stat st {};
    ASSERT_EQ(::lstat(path("tmp/out.b64").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link itself was replaced";
    EXPECT_EQ(dctest::names_in(path("tmp")), std::vector<std::string>{"out.b64"});
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolOutputLinks, ::testing::ValuesIn(kLinks), dctest::case_name);

// Every temporary file is made 0600 and removed by each signal whose default
// action ends the process, also with two outputs at once.
TEST_F(ToolOutput, SignalsRemoveEveryTemporaryFile)
{
    const std::pair<const char *, int> signals[] = {
        {"INT", SIGINT},   {"TERM", SIGTERM},    {"HUP", SIGHUP},   {"PIPE", SIGPIPE},
        {"QUIT", SIGQUIT}, {"USR1", SIGUSR1},    {"USR2", SIGUSR2}, {"ALRM", SIGALRM},
        {"XCPU", SIGXCPU}, {"XFSZ", SIGXFSZ},    {"PROF", SIGPROF}, {"VTALRM", SIGVTALRM},
        {"ABRT", SIGABRT}, {"RT", SIGRTMIN + 2},
    };
    for (const auto &[sig, number] : signals) {
        const std::string sub = path(sig);
        ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
        ASSERT_EQ(::mkfifo((sub + "/in").c_str(), 0600), 0);
        // The tool blocks on the FIFO, which the shell holds open, with both
        // outputs made. env gives the background job the default SIGINT and SIGQUIT the
        // shell would take away; a tool that outlives the signal is killed
        // after 10 s, by a watchdog that holds no pipe of the test open.
        const std::string script =
            "cd " + shell_quote(sub) + " || exit 1; ulimit -c 0; DEVCRYPT_STORE_DIR=store env " +
            "--default-signal=INT,QUIT " + tool_command() +
            " gcm encrypt in -o out.gcm --tag-file tag.txt --key " + kKeyHex +
            " --iv 00 & pid=$!; exec 3>in; printf 1234 >&3; for i in $(seq 100); do "
            "[ $(ls -a | grep -c devcrypt-) = 2 ] && break; sleep 0.1; done; "
            "stat -c '%a %n' .*devcrypt-*; (sleep 10; kill -9 $pid) >/dev/null 2>&1 </dev/null & "
            "dog=$!; kill -" +
            std::to_string(number) + " $pid; wait $pid; echo status $?; kill $dog; ls -a";
        const Result r = shell(script);
        EXPECT_NE(r.out.find("600 .out.gcm.devcrypt-"), std::string::npos) << sig << r.out;
        EXPECT_NE(r.out.find("600 .tag.txt.devcrypt-"), std::string::npos) << sig << r.out;
        const std::string after = r.out.substr(r.out.find("status"));
        // Ended by the signal itself: the shell reports 128 + its number.
        EXPECT_EQ(after.rfind("status " + std::to_string(128 + number) + "\n", 0), 0U)
            << sig << ": " << after;
        EXPECT_EQ(after.find("devcrypt-"), std::string::npos) << sig << ": left behind\n" << after;
        EXPECT_EQ(after.find("out.gcm"), std::string::npos) << sig << after;
    }
}

} // namespace

namespace {

// Two outputs that are one file, however named: the second would take the
// place of the first, and a GCM message without its tag is lost.
struct SameFileCase {
    const char *name;
    const char *tag_file; // beside -o out.gcm
};

const SameFileCase kSameFile[] = {
    {"SameName", "out.gcm"},
    {"DotSlash", "./out.gcm"},
    {"ThroughALink", "link.gcm"},
    {"HardLink", "hard.gcm"},
};

class ToolOutputSameFile : public ToolTest, public ::testing::WithParamInterface<SameFileCase> {};

TEST_P(ToolOutputSameFile, IsRefused)
{
    put("plain.bin", dctest::bytes_of("a message"));
    dctest::write_file(path("out.gcm"), "old");
    ASSERT_EQ(::symlink("out.gcm", path("link.gcm").c_str()), 0);
    ASSERT_EQ(::link(path("out.gcm").c_str(), path("hard.gcm").c_str()), 0);
    const Result r = shell("cd " + shell_quote(dir.path()) + " && " + tool_command() +
                           " gcm encrypt plain.bin -o out.gcm --tag-file " + GetParam().tag_file +
                           " --key " + kKeyHex + " --iv 00");
    EXPECT_EQ(r.status, 1) << r.err;
    expect_one_error_line(r);
    EXPECT_NE(r.err.find(": the same file as the output out.gcm"), std::string::npos) << r.err;
    EXPECT_EQ(get("out.gcm"), "old");
    EXPECT_EQ(entries(), (std::vector<std::string>{"hard.gcm", "link.gcm", "out.gcm", "plain.bin",
                                                   "stderr-peer.txt"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolOutputSameFile, ::testing::ValuesIn(kSameFile),
                         dctest::case_name);

// A file as standard output that is also an input would be read as it
// grows; written through a temporary, the same file is fine.
TEST_F(ToolOutput, InputWrittenInPlaceIsRefused)
{
    dctest::write_file(path("data.txt"), "some text");
    const Result appended =
        shell(tool_command() + " b64 encode " + q("data.txt") + " >>" + q("data.txt"));
    EXPECT_EQ(appended.status, 1) << appended.err;
    EXPECT_NE(appended.err.find("data.txt: the same file as the output standard output"),
              std::string::npos)
        << appended.err;
    EXPECT_EQ(get("data.txt"), "some text");
    const Result replaced = run("b64 encode " + q("data.txt") + " -o " + q("data.txt"));
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(get("data.txt"), "c29tZSB0ZXh0");
}

// The names of a descriptor are that descriptor, as "-" is: into a pipe
// too, and with output held back until it is checked.
struct DescriptorCase {
    const char *name;
    const char *output;
    const char *redirect; // what the shell makes of the descriptors
};

const DescriptorCase kDescriptors[] = {
    {"DevStdout", "/dev/stdout", ""},
    {"DevStderr", "/dev/stderr", "2>&1 >/dev/null"},
    {"DevFd1", "/dev/fd/1", ""},
    {"DevFd5", "/dev/fd/5", "5>&1 >/dev/null"},
    {"ProcSelfFd1", "/proc/self/fd/1", ""},
};

class ToolOutputDescriptors : public ToolTest,
                              public ::testing::WithParamInterface<DescriptorCase> {};

TEST_P(ToolOutputDescriptors, WriteIntoAPipe)
{
    const DescriptorCase &c = GetParam();
    put("plain.bin", dctest::bytes_of("into a pipe"));
    const std::string gcm = " --key " + std::string(kKeyHex) + " --iv 00";
    ASSERT_EQ(run("gcm encrypt " + q("plain.bin") + " -o " + q("msg.gcm") + gcm).status, 0);
    for (const auto &[args, want] :
         {std::pair<std::string, std::string>{"b64 encode " + q("plain.bin"), "aW50byBhIHBpcGU="},
          {"gcm decrypt " + q("msg.gcm") + gcm, "into a pipe"}}) {
        const Result r = shell("{ ( " + tool_command() + " " + args + " -o " + c.output + " " +
                               c.redirect + " ) | cat >" + q("out.txt") + "; }");
        EXPECT_EQ(r.status, 0) << args << ": " << r.err;
        EXPECT_EQ(get("out.txt"), want) << args;
    }
    // Held back: nothing reaches the pipe from a message that fails its tag.
    std::string damaged = get("msg.gcm");
    damaged[0] = static_cast<char>(damaged[0] ^ 1);
    dctest::write_file(path("bad.gcm"), damaged);
    const Result bad =
        shell("{ ( " + tool_command() + " gcm decrypt " + q("bad.gcm") + gcm + " -o " + c.output +
              " " + c.redirect + " ) | cat >" + q("out.txt") + "; }");
    // With the output on standard error, the message goes into the pipe too.
    const std::string piped = get("out.txt");
    EXPECT_EQ(piped.find("into"), std::string::npos) << piped;
    EXPECT_NE((bad.err + piped).find("authentication failed"), std::string::npos) << bad.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolOutputDescriptors, ::testing::ValuesIn(kDescriptors),
                         dctest::case_name);

TEST_F(ToolOutput, ClosedDescriptorIsAnError)
{
    const Result r = shell(tool_command() + " b64 encode /dev/null -o /dev/fd/200");
    EXPECT_EQ(r.status, 1) << r.err;
    expect_one_error_line(r);
    EXPECT_NE(r.err.find("/dev/fd/200: descriptor 200 is not open"), std::string::npos) << r.err;
}

// A legal name of up to NAME_MAX characters gets a temporary whose name
// fits too.
TEST_F(ToolOutput, LongNamesAreWritten)
{
    for (const std::size_t length : {std::size_t{200}, std::size_t{240}, std::size_t{255}}) {
        const std::string name(length, 'n');
        const Result r = run("b64 encode /dev/null -o " + q(name));
        EXPECT_EQ(r.status, 0) << length << ": " << r.err;
        struct stat st {};
        EXPECT_EQ(::stat(path(name).c_str(), &st), 0) << length;
    }
}

} // namespace
