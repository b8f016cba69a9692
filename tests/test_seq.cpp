// SPDX-License-Identifier: Apache-2.0

// Request sequence numbers: draws from the real random device in this
// process, and, in child processes with a private mount namespace, draws
// from something else put in the place of /dev/urandom (an all-zero device,
// files of known bytes, a directory that cannot be read, no device at all).
#include "devcrypt.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using dctest::PrintTo;

constexpr std::uint32_t kLimit = 1U << 30;
constexpr int kDefaultFallback = 198989025;

TEST(SeqState, CurrentIsZeroBeforeAnyDraw)
{
    DCTEST_FRESH_PROCESS();
    EXPECT_EQ(http_seq_getSeq(), 0);
    EXPECT_EQ(l_pSeq, 0);
    EXPECT_EQ(l_seq, kDefaultFallback);
}

TEST(SeqDraw, RandSeqLiesBelowTwoPow30AndIsRemembered)
{
    std::set<int> seen;
    for (int i = 0; i < 256; ++i) {
        const int v = http_seq_getRandSeq();
        ASSERT_GE(v, 1);
        ASSERT_LT(static_cast<std::uint32_t>(v), kLimit);
        ASSERT_EQ(http_seq_getSeq(), v);
        ASSERT_EQ(l_pSeq, v);
        ASSERT_EQ(http_seq_getSeq(), v) << "reading does not draw";
        seen.insert(v);
    }
    // 256 draws from 2^30 values: a repeat is already unlikely.
    EXPECT_GT(seen.size(), 250U);
}

TEST(SeqDraw, GenSeqLeavesCurrentNumberAlone)
{
    const int before = http_seq_getSeq();
    for (int i = 0; i < 16; ++i) {
        (void)http_seq_genSeq(kLimit);
    }
    EXPECT_EQ(http_seq_getSeq(), before);
}

struct ModulusCase {
    const char *name;
    unsigned int modulus;
};

class SeqModulus : public ::testing::TestWithParam<ModulusCase> {};

TEST_P(SeqModulus, ResultIsUnsignedRemainder)
{
    const unsigned int m = GetParam().modulus;
    std::set<std::uint32_t> seen;
    for (int i = 0; i < 128; ++i) {
        const int r = http_seq_genSeq(m);
        const auto u = static_cast<std::uint32_t>(r);
        if (m != 0) {
            ASSERT_LT(u, m);
        }
        seen.insert(u);
    }
    if (m == 1) {
        EXPECT_EQ(seen, std::set<std::uint32_t>{0});
    } else if (m == 2) {
        EXPECT_EQ(seen, (std::set<std::uint32_t>{0, 1}));
    } else if (m == 0) {
        // Unreduced: in 128 draws some have the top bit set (negative as an
        // int) and most lie above 2^30. Chance of a false failure: 2^-128.
        EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                                [](std::uint32_t u) { return u >= 0x80000000U; }));
        EXPECT_GT(seen.size(), 120U);
    } else {
        EXPECT_GT(seen.size(), 1U);
    }
}

INSTANTIATE_TEST_SUITE_P(Moduli, SeqModulus,
                         ::testing::Values(ModulusCase{"zero_gives_raw_value", 0},
                                           ModulusCase{"one_gives_zero", 1}, ModulusCase{"two", 2},
                                           ModulusCase{"seven", 7}, ModulusCase{"thousand", 1000},
                                           ModulusCase{"two_pow_30", kLimit},
                                           ModulusCase{"above_int_max", 0x80000001U},
                                           ModulusCase{"all_ones", 0xFFFFFFFFU}),
                         dctest::case_name);

// Each draw opens and closes the device: the lowest free descriptor is the
// same before and after many draws.
TEST(SeqDraw, NoDescriptorOutlivesADraw)
{
    const auto lowest_free = [] {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
        }
        return fd;
    };
    const int before = lowest_free();
    ASSERT_GE(before, 0);
    for (int i = 0; i < 64; ++i) {
        (void)http_seq_genSeq(0);
        (void)http_seq_getRandSeq();
    }
    EXPECT_EQ(lowest_free(), before);
}

// ---------------------------------------------------------------------------
// Child processes with something else in the place of /dev/urandom.

enum class Device {
    Zero,      // /dev/zero bound over it: every byte drawn is 0
    File,      // a regular file of known bytes bound over it
    Directory, // an empty /dev holding a directory of that name: opens, read fails
    Missing,   // an empty /dev: the open fails
};

struct DeviceCase {
    const char *name;
    Device device;
    const char *file_hex; // Device::File
    const char *commands; // seq_probe commands
    const char *expected; // one token per command; "R" is any number in [1, 2^30)
};

std::string probe_command()
{
    // The emulator that runs target programs in a cross build; empty otherwise.
    const char *const emulator = DEVCRYPT_SEQ_EMULATOR;
    const std::string probe = dctest::shell_quote(DEVCRYPT_SEQ_PROBE);
    return *emulator == '\0' ? probe : std::string(emulator) + " " + probe;
}

// The command that makes a private mount namespace, or empty when this
// machine cannot make one (with the reason in *why).
std::string namespace_prefix(std::string *why)
{
    static std::string prefix;
    static std::string reason;
    static bool probed = false;
    if (!probed) {
        probed = true;
        if (!dctest::have_program("unshare") || !dctest::have_program("mount")) {
            reason = "unshare or mount is not installed";
        } else {
            const char *const candidates[] = {
                "unshare --mount --propagation private",
                "unshare --mount --map-root-user --propagation private",
            };
            std::string last;
            for (const char *c : candidates) {
                std::string out;
                const std::string check =
                    "mount --bind /dev/zero /dev/urandom && od -An -tx1 -N4 /dev/urandom";
                const int rc = dctest::run_command(
                    std::string(c) + " /bin/sh -c " + dctest::shell_quote(check) + " 2>&1", &out);
                if (rc == 0 && out.find("00 00 00 00") != std::string::npos) {
                    prefix = c;
                    break;
                }
                last = out;
            }
            if (prefix.empty()) {
                reason = "needs root (or unprivileged user namespaces) for a private mount "
                         "namespace to bind over /dev/urandom: " +
                         last;
            }
        }
    }
    *why = reason;
    return prefix;
}

std::vector<std::string> tokens(const std::string &s)
{
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string t; in >> t;) {
        out.push_back(t);
    }
    return out;
}

class SeqDevice : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(SeqDevice, ProbeSeesExpectedNumbers)
{
    const DeviceCase &c = GetParam();
    std::string why;
    const std::string prefix = namespace_prefix(&why);
    if (prefix.empty()) {
        GTEST_SKIP() << why;
    }

    dctest::TempDir dir;
    std::string setup;
    switch (c.device) {
    case Device::Zero:
        setup = "mount --bind /dev/zero /dev/urandom";
        break;
    case Device::File: {
        const std::string path = dir.file("urandom");
        const dctest::Bytes bytes = dctest::from_hex(c.file_hex);
        dctest::write_file(path, std::string(bytes.begin(), bytes.end()));
        setup = "mount --bind " + dctest::shell_quote(path) + " /dev/urandom";
        break;
    }
    case Device::Directory:
        setup = "mount -t tmpfs tmpfs /dev && mkdir /dev/urandom";
        break;
    case Device::Missing:
        setup = "mount -t tmpfs tmpfs /dev";
        break;
    }
    const std::string script = setup + " && exec " + probe_command() + " " + c.commands;
    std::string out;
    const int rc =
        dctest::run_command(prefix + " /bin/sh -c " + dctest::shell_quote(script) + " 2>&1", &out);
    ASSERT_EQ(rc, 0) << out;

    const auto got = tokens(out);
    const auto want = tokens(c.expected);
    ASSERT_EQ(got.size(), want.size()) << out;
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i) + " of: " + c.commands);
        if (want[i] == "R") {
            const long long v = std::stoll(got[i]);
            EXPECT_GE(v, 1);
            EXPECT_LT(v, static_cast<long long>(kLimit));
        } else {
            EXPECT_EQ(got[i], want[i]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Devices, SeqDevice,
    ::testing::Values(
        // A drawn 0 gives the fallback, and the fallback is remembered.
        DeviceCase{"zero_gives_fallback", Device::Zero, "", "get rand get pseq gen:0 gen:1000",
                   "0 198989025 198989025 198989025 0 0"},
        // The fallback is read when needed: a caller's new value counts.
        DeviceCase{"zero_gives_changed_fallback", Device::Zero, "", "fallback:4242 rand get",
                   "4242 4242 4242"},
        // A read that delivers nothing leaves the value 0.
        DeviceCase{"empty_read_gives_fallback", Device::File, "", "rand gen:0 get",
                   "198989025 0 198989025"},
        // A read that fails leaves the value 0.
        DeviceCase{"failed_read_gives_fallback", Device::Directory, "", "rand gen:0 get",
                   "198989025 0 198989025"},
        // Four bytes in the machine's (little-endian) order; no more are read.
        DeviceCase{"bytes_in_machine_order", Device::File, "010203040506",
                   "gen:0 gen:256 gen:1 rand get", "67305985 1 0 67305985 67305985"},
        // A short read leaves the high-order bytes 0.
        DeviceCase{"short_read_keeps_low_bytes", Device::File, "3412", "gen:0 gen:16 rand",
                   "4660 4 4660"},
        // All bits set: -1 as an int, yet not a device failure.
        DeviceCase{"all_ones_raw_is_minus_one", Device::File, "ffffffff",
                   "gen:0 gen:1 gen:4294967295 rand get", "-1 0 0 1073741823 1073741823"},
        // A value that reduces to 0 modulo 2^30 also gives the fallback.
        DeviceCase{"top_bit_reduces_to_fallback", Device::File, "00000080",
                   "gen:0 gen:2147483648 rand", "-2147483648 0 198989025"},
        // No device: -1, stored; the next successful draw replaces it.
        DeviceCase{"missing_device_gives_minus_one", Device::Missing, "",
                   "get rand get pseq gen:0 gen:1 umount:/dev rand get", "0 -1 -1 -1 -1 -1 0 R R"}),
    dctest::case_name);

} // namespace
