// SPDX-License-Identifier: Apache-2.0

// devcrypt gcm, run as a process: known answers and both ways with Python's
// cryptography, damaged messages, and no unverified plaintext.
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

// -------------------------------------------------------------------- GCM

class ToolGcm : public ToolTest {};

TEST_F(ToolGcm, ToolGcmKnownAnswer)
{
    // Test case 2 of the GCM submission (McGrew and Viega): zero key, IV and
    // one zero block.
    put("zero.bin", Bytes(16, 0));
    // Lengths are counted in hex digits: 32 give the 16 key bytes, and the 24 of the IV below give
    // 12.
    const std::string key(32, '0');
    const Result r = run("gcm encrypt " + q("zero.bin") + " --key " + key + " --iv " +
                         std::string(24, '0') + " -o " + q("out.bin"));
    ASSERT_EQ(r.status, 0) << r.err;
    // The output is the ciphertext followed by the tag, so the first 32 digits are the encrypted
    // block and the last 32 the tag.
    EXPECT_EQ(dctest::to_hex(dctest::bytes_of(get("out.bin"))),
              "0388DACE60B6A392F328C2B971B2FE78AB6E47D42CEC13BDF53A67B21257BDDF");
}

// Each side decrypts what the other encrypted, with additional data in use. The detached form is
// then checked against the attached one, which works because equal key, IV, additional data and
// plaintext give equal output.
TEST_F(ToolGcm, ToolGcmBothWaysWithPython)
{
    const Bytes data = dctest::pseudo_random_bytes(1000, 41);
    put("plain.bin", data);
    const std::string iv = "CAFEBABEFACEDBADDECAF888";
    const std::string aad = "FEEDFACEDEADBEEF";
    const std::string args = " --key " + kKeyHex + " --iv " + iv + " --aad " + aad;
    const Result enc = run("gcm encrypt " + q("plain.bin") + " -o " + q("tool.gcm") + args);
    ASSERT_EQ(enc.status, 0) << enc.err;
    // GCM does not pad: 1000 bytes stay 1000, and the 16-byte tag is appended to make 1016.
    EXPECT_EQ(get("tool.gcm").size(), data.size() + 16);
    const Result pdec =
        shell(peer("gcm-decrypt " + kKeyHex + " " + iv + " " + aad + " " + q("tool.gcm")));
    ASSERT_EQ(pdec.status, 0) << pdec.err;
    EXPECT_EQ(pdec.out, str(data));

    const Result penc =
        shell(peer("gcm-encrypt " + kKeyHex + " " + iv + " " + aad + " " + q("plain.bin")));
    ASSERT_EQ(penc.status, 0);
    dctest::write_file(path("peer.gcm"), penc.out);
    const Result dec = run("gcm decrypt " + q("peer.gcm") + args);
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.out, str(data));

    // Detached tag.
    const Result det = run("gcm encrypt " + q("plain.bin") + " -o " + q("ct.bin") + " --tag-file " +
                           q("tag.txt") + args);
    ASSERT_EQ(det.status, 0) << det.err;
    // Detaching the tag may change only where it is stored, so ct.bin must equal the attached file
    // without its last 16 bytes.
    EXPECT_EQ(get("ct.bin"), get("tool.gcm").substr(0, data.size()));
    // The tag file holds hex text, not raw bytes. Taking 32 digits leaves out whatever follows
    // them, such as a line end.
    EXPECT_EQ(str(dctest::from_hex(get("tag.txt").substr(0, 32))),
              get("tool.gcm").substr(data.size()));
    const Result dec2 = run("gcm decrypt " + q("ct.bin") + " --tag-file " + q("tag.txt") + args);
    ASSERT_EQ(dec2.status, 0) << dec2.err;
    EXPECT_EQ(dec2.out, str(data));
}

struct GcmDamage {
    const char *name;
    // Replaces the whole set of key, IV and additional data options and is not appended to them.
    // Empty means that the options used for encryption are kept.
    std::string extra; // options changed for decryption
    bool flip;         // flip a ciphertext bit
};

using dctest::PrintTo;

class ToolGcmFailure : public ToolGcm, public ::testing::WithParamInterface<GcmDamage> {};

// Each case changes one thing that the tag covers: the ciphertext, the IV or the additional data.
// All must end in the same authentication message and without an output file.
TEST_P(ToolGcmFailure, ExitsOneWithoutOutput)
{
    put("plain.bin", dctest::pseudo_random_bytes(100, 43));
    const std::string base = " --key " + kKeyHex + " --iv 000000000000000000000001";
    ASSERT_EQ(
        run("gcm encrypt " + q("plain.bin") + " -o " + q("c.gcm") + base + " --aad 01").status, 0);
    if (GetParam().flip) {
        std::string c = get("c.gcm");
        // Byte 10 lies within the 100 ciphertext bytes; the tag starts at byte 100.
        c[10] = static_cast<char>(c[10] ^ 4);
        dctest::write_file(path("c.gcm"), c);
    }
    const std::string opts = GetParam().extra.empty() ? base + " --aad 01" : GetParam().extra;
    const Result r = run("gcm decrypt " + q("c.gcm") + " -o " + q("out.bin") + opts);
    EXPECT_EQ(r.status, 1);
    expect_one_error_line(r);
    EXPECT_NE(r.err.find("authentication failed"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(path("out.bin")));
}

// NoAad leaves the option out altogether, which must not be taken for the additional data 01 used
// in encryption.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolGcmFailure,
    ::testing::Values(
        GcmDamage{"FlippedBit", "", true},
        GcmDamage{"OtherAad", " --key " + kKeyHex + " --iv 000000000000000000000001 --aad 02",
                  false},
        GcmDamage{"OtherIv", " --key " + kKeyHex + " --iv 000000000000000000000002 --aad 01",
                  false},
        GcmDamage{"NoAad", " --key " + kKeyHex + " --iv 000000000000000000000001", false}),
    dctest::case_name);

// ------------------------------------------------------------- more GCM

TEST_F(ToolGcm, ToolGcmEmptyMessage)
{
    put("empty.bin", Bytes{});
    const std::string args = " --key " + kKeyHex + " --iv CAFEBABEFACEDBADDECAF888";
    const Result enc = run("gcm encrypt " + q("empty.bin") + " -o " + q("e.gcm") + args);
    ASSERT_EQ(enc.status, 0) << enc.err;
    EXPECT_EQ(get("e.gcm").size(), 16U) << "a tag and no ciphertext";
    // The quoted empty string keeps the place of the additional data argument; without it the file
    // name would move into that place.
    const Result peer_enc =
        shell(peer("gcm-encrypt " + kKeyHex + " CAFEBABEFACEDBADDECAF888 '' " + q("empty.bin")));
    EXPECT_EQ(peer_enc.out, get("e.gcm"));
    const Result dec = run("gcm decrypt " + q("e.gcm") + args);
    EXPECT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.out, "");
}

// A streamed decryption lets no plaintext out before the tag is checked,
// not even to standard output.
TEST_F(ToolGcm, ToolGcmDecryptReleasesNothingUnverified)
{
    // The message is long, so a decryptor that writes while it reads would have plenty of output
    // behind it before it reaches the tag at the end.
    put("plain.bin", dctest::pseudo_random_bytes(300000, 71));
    const std::string args = " --key " + kKeyHex + " --iv 0102030405060708090A0B0C";
    ASSERT_EQ(run("gcm encrypt " + q("plain.bin") + " -o " + q("c.gcm") + args).status, 0);
    std::string c = get("c.gcm");
    // Only the last tag byte changes. The ciphertext would still decrypt to the right plaintext,
    // so nothing but the tag check can hold it back.
    c[c.size() - 1] = static_cast<char>(c[c.size() - 1] ^ 1);
    dctest::write_file(path("c.gcm"), c);
    const Result out = run("gcm decrypt " + q("c.gcm") + args);
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.out.size(), 0U);
    // The exit status of a pipeline is that of wc, so this run checks only the byte count; the
    // status was checked above.
    const Result piped = shell(tool_command() + " gcm decrypt " + q("c.gcm") + args + " | wc -c");
    EXPECT_EQ(piped.out, "0\n");
}

} // namespace

namespace {

// No copy of a key's hex stays in the command's stack when it ends (a core
// taken at exit would show it), after each command that reads a key file.
TEST_F(ToolGcm, KeyHexLeavesNoCopyOnTheStack)
{
#if defined(__SANITIZE_ADDRESS__)
    // GTEST_SKIP returns from the test, so nothing below is run in such a build.
    GTEST_SKIP() << "a preloaded library cannot come before the sanitizer's";
#endif
    if (*DEVCRYPT_TOOL_EMULATOR != '\0') {
        GTEST_SKIP() << "the emulator's stack is not the command's";
    }
    // Holds the bare digits, without a name or line end, as the pattern that the preloaded library
    // is given through DEVCRYPT_SCAN_FILE.
    dctest::write_file(path("key.hex"), kKeyHex);
    // Has no iv line because the gcm commands take theirs from --iv; the cbc key file below
    // supplies both.
    dctest::write_file(path("gcm.key"), "key = " + kKeyHex + "\n");
    dctest::write_file(path("cbc.key"), "key = " + kKeyHex + "\niv = " + kIvHex + "\n");
    put("m.txt", dctest::bytes_of("a message"));
    // The inputs for the two decrypt commands are made beforehand without the scan, so a failure
    // in the loop belongs to the command being scanned.
    ASSERT_EQ(run("gcm encrypt " + q("m.txt") + " -o " + q("m.gcm") + " --key-file " +
                  q("gcm.key") + " --iv 00")
                  .status,
              0);
    ASSERT_EQ(
        run("encrypt " + q("m.txt") + " -o " + q("m.b64") + " --key-file " + q("cbc.key")).status,
        0);
    // Run in the test directory with short names, as a user would: how much
    // of the key is left where depends on what else went through the
    // string functions.
    const std::string scan = "cd " + shell_quote(dir.path()) +
                             " && DEVCRYPT_STORE_DIR=store DEVCRYPT_SCAN_FILE=key.hex LD_PRELOAD=" +
                             shell_quote(DEVCRYPT_TOOL_STACK_SCAN) + " " + tool_command() + " ";
    // The outputs o1 to o4 are distinct, so no command meets a file left by an earlier one.
    for (const std::string args :
         {"gcm encrypt m.txt -o o1 --key-file gcm.key --iv 00",
          "gcm decrypt m.gcm -o o2 --key-file gcm.key --iv 00",
          "encrypt m.txt -o o3 --key-file cbc.key", "decrypt m.b64 -o o4 --key-file cbc.key"}) {
        const Result r = shell(scan + args + " </dev/null");
        EXPECT_EQ(r.status, 0) << args << ": " << r.err;
        // The count has to be reported as zero. Requiring the line itself also makes the test fail
        // if the library was not loaded and printed nothing.
        EXPECT_NE(r.err.find("stack copies: 0\n"), std::string::npos) << args << ": " << r.err;
    }
}

} // namespace
