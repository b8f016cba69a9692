// SPDX-License-Identifier: Apache-2.0

// The command's outputs against another user (nobody) who changes the names
// on the way while the command runs as root, and against other users' links
// as directory components, as root and as nobody. Loops bounded for CI
// (DEVCRYPT_RACE_RUNS sets a full measure); they need root.
#include "devcrypt.h"
#include "swapper.h"
#include "test_support.h"
#include "tool_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace tooltest;

constexpr uid_t kDaemon = 1;

class ToolRace : public ToolTest {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: another user (nobody) makes the links and swaps";
        }
    }
    void make_dir(const std::string &name, mode_t mode, uid_t owner) const
    {
        ASSERT_EQ(::mkdir(path(name).c_str(), 0700), 0) << name;
        ASSERT_EQ(::chown(path(name).c_str(), owner, owner), 0) << name;
        ASSERT_EQ(::chmod(path(name).c_str(), mode), 0) << name;
    }
    void make_link(const std::string &target, const std::string &name, uid_t owner) const
    {
        ASSERT_EQ(::symlink(target.c_str(), path(name).c_str()), 0) << name;
        ASSERT_EQ(::lchown(path(name).c_str(), owner, owner), 0) << name;
    }
};

// In a sticky world-writable directory nobody swaps a file of its own and a
// link of its own to a root-only FIFO under the output's name: whatever the
// timing, root's output never goes into the FIFO.
TEST_F(ToolRace, FinalNameSwappedBetweenChecksIsNeverWrittenThrough)
{
    make_dir("sticky", 01777, 0);
    make_dir("secret", 0700, 0);
    ASSERT_EQ(::mkfifo(path("secret/fifo").c_str(), 0600), 0);
    // Held open here, so that a write into it never waits for a reader.
    const int fifo = ::open(path("secret/fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo, 0);
    dctest::write_file(path("sticky/out"), "nobody's file");
    ASSERT_EQ(::chown(path("sticky/out").c_str(), dctest::kNobody, dctest::kNobody), 0);
    make_link(path("secret/fifo"), "sticky/swap", dctest::kNobody);
    dctest::write_file(path("in.txt"), "root's output");

    dctest::Swapper swapper(path("sticky"), "out", "swap");
    ASSERT_TRUE(swapper.running());
    const long runs = dctest::race_runs();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(dctest::race_seconds());
    long done = 0;
    long through = 0;
    std::vector<char> buf(65536);
    for (; done < runs && std::chrono::steady_clock::now() < deadline; ++done) {
        run("b64 encode " + q("in.txt") + " -o " + q("sticky/out"));
        if (::read(fifo, buf.data(), buf.size()) > 0) {
            ++through;
        }
    }
    swapper.stop();
    ::close(fifo);
    std::printf("final-name race: %ld runs, %ld written into the FIFO, %llu exchanges\n", done,
                through, static_cast<unsigned long long>(swapper.exchanges()));
    EXPECT_GT(swapper.exchanges(), 0U);
    EXPECT_EQ(through, 0) << "of " << done << " runs";
}

// The outputs of every command, each under a directory component that is
// another user's link in a sticky world-writable directory.
struct OutputCase {
    const char *name;
    const char *args; // %O: the output; %S: the scene directory
};

const OutputCase kOutputs[] = {
    {"Encrypt", "encrypt %S/in.txt -o %O --key-file %S/aes.key"},
    {"Decrypt", "decrypt %S/in.b64e -o %O --key-file %S/aes.key"},
    {"GcmEncrypt", "gcm encrypt %S/in.txt -o %O --key 2B7E151628AED2A6ABF7158809CF4F3C --iv 00"},
    {"GcmTagFile", "gcm encrypt %S/in.txt -o %S/sticky/ok.gcm --tag-file %O --key "
                   "2B7E151628AED2A6ABF7158809CF4F3C --iv 00"},
    {"GcmDecrypt", "gcm decrypt %S/in.gcm -o %O --key 2B7E151628AED2A6ABF7158809CF4F3C --iv 00"},
    {"RsaGenkey", "rsa genkey --bits 512 -o %O"},
    {"RsaEncrypt", "rsa encrypt %S/in.txt --key-file %S/key.txt -o %O"},
    {"RsaDecrypt", "rsa decrypt %S/in.rsa --key-file %S/key.txt -o %O"},
    {"RsaPubkey", "rsa pubkey -o %O"},
    {"RsaSign", "rsa sign --file %S/in.txt --key-file %S/key.txt -o %O"},
    {"B64Encode", "b64 encode %S/in.txt -o %O"},
    {"B64Decode", "b64 decode %S/in.b64 -o %O"},
    {"HexEncode", "hex encode %S/in.txt -o %O"},
    {"HexDecode", "hex decode %S/in.hex -o %O"},
};

std::string filled(std::string text, const std::string &out, const std::string &scene)
{
    for (const auto &[mark, value] : {std::pair{"%O", out}, {"%S", scene}}) {
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
            text.replace(at, 2, value);
        }
    }
    return text;
}

struct Runner {
    const char *name;
    bool as_nobody;
};

class ToolRaceComponents : public ToolRace, public ::testing::WithParamInterface<Runner> {};

// Root: nobody's link to a root-only directory. Nobody: daemon's link to a
// directory of nobody's own. Either way the kernel's protected_symlinks=1
// would not follow the link, and the command follows it nowhere.
TEST_P(ToolRaceComponents, OtherUsersLinkIsNotFollowed)
{
    if (IsSkipped()) {
        return;
    }
    const bool nobody = GetParam().as_nobody;
    const uid_t me = nobody ? dctest::kNobody : 0;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    make_dir("sticky", 01777, 0);
    make_dir("target", 0700, me);
    make_dir("store", 0700, me);
    make_link(path("target"), "sticky/build", nobody ? kDaemon : dctest::kNobody);
    dctest::write_file(path("in.txt"), "a text");
    dctest::write_file(path("aes.key"), "key = " + kKeyHex + "\niv = " + kIvHex + "\n");
    const std::string key = " --key 2B7E151628AED2A6ABF7158809CF4F3C --iv 00";
    genkey("key.txt", 512);
    for (const auto &[args, file] :
         {std::pair<std::string, std::string>{"encrypt " + q("in.txt") + " " + kKeyOpts, "in.b64e"},
          {"gcm encrypt " + q("in.txt") + key, "in.gcm"},
          {"rsa encrypt " + q("in.txt") + " --key-file " + q("key.txt"), "in.rsa"},
          {"b64 encode " + q("in.txt"), "in.b64"},
          {"hex encode " + q("in.txt"), "in.hex"}}) {
        ASSERT_EQ(run(args + " -o " + q(file)).status, 0) << args;
    }
    for (const std::string f :
         {"in.txt", "aes.key", "key.txt", "in.b64e", "in.gcm", "in.rsa", "in.b64", "in.hex"}) {
        ASSERT_EQ(::chmod(path(f).c_str(), 0644), 0);
    }
    std::string as = "DEVCRYPT_STORE_DIR=" + q("store") + " ";
    if (nobody) {
        as = "setpriv --reuid=65534 --regid=65534 --clear-groups env " + as;
        const Result probe = shell(as + tool_command() + " --version");
        if (probe.status != 0) {
            GTEST_SKIP() << "the built command cannot be run as nobody here: " << probe.err;
        }
    }
    int through = 0;
    for (const OutputCase &c : kOutputs) {
        const std::string out = path("sticky/build/" + std::string(c.name));
        const Result r = shell(as + tool_command() + " " + filled(c.args, out, dir.path()));
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find("sticky/build/" + std::string(c.name) +
                             ": a symbolic link of another user in a sticky world-writable "
                             "directory; not followed"),
                  std::string::npos)
            << c.name << ": " << r.err;
        if (!dctest::names_in(path("target")).empty()) {
            ++through;
            EXPECT_TRUE(dctest::names_in(path("target")).empty()) << c.name << " wrote through";
            for (const auto &e : std::filesystem::directory_iterator(path("target"))) {
                std::filesystem::remove_all(e.path());
            }
        }
    }
    std::printf("directory component as %s: %d of %zu outputs written through\n", GetParam().name,
                through, std::size(kOutputs));
}

const Runner kRunners[] = {{"Root", false}, {"Nobody", true}};

using dctest::PrintTo;

INSTANTIATE_TEST_SUITE_P(As, ToolRaceComponents, ::testing::ValuesIn(kRunners), dctest::case_name);

} // namespace
