// SPDX-License-Identifier: Apache-2.0

// The devcrypt command within the library's own limits: keys of every size
// the library's RSA routines take (a 4096-bit key made once by openssl), the
// smallest managed size, and store entries that hold no key.
#include "tool_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <utility>

namespace {

using namespace tooltest;

// A 4096-bit key: above every size a block's text was once said to be
// limited to. Made once for the suite, it is copied into each test.
class ToolLargeKeys : public ToolTest {
protected:
    static void SetUpTestSuite()
    {
        made = std::make_unique<dctest::TempDir>();
        const std::string pem = shell_quote(made->file("big.pem"));
        ok = dctest::run_command("openssl genrsa -out " + pem + " 4096 2>/dev/null") == 0 &&
             dctest::run_command("openssl pkey -in " + pem + " -pubout -out " +
                                 shell_quote(made->file("big.pub")) + " 2>/dev/null") == 0;
    }
    static void TearDownTestSuite() { made.reset(); }
    void SetUp() override
    {
        ASSERT_TRUE(ok) << "openssl made no 4096-bit key";
        for (const char *name : {"big.pem", "big.pub"}) {
            dctest::write_file(path(name), dctest::read_file(made->file(name)));
        }
        // Three PKCS #1 blocks of a 4096-bit key (501 bytes each).
        std::string text;
        for (int i = 0; text.size() < 1200; ++i) {
            text += "line " + std::to_string(i) + " of a message to a large key\n";
        }
        dctest::write_file(path("m.txt"), text);
    }
    // The key as a text key file, through the store: store import takes the
    // PEM key, store show --reveal writes its texts.
    void text_key_file(const std::string &name) const
    {
        const Result imp = run("store import --force --key-file " + q("big.pem"));
        ASSERT_EQ(imp.status, 0) << imp.err;
        store_key_file(name);
    }
    static std::unique_ptr<dctest::TempDir> made;
    static bool ok;
};

std::unique_ptr<dctest::TempDir> ToolLargeKeys::made;
bool ToolLargeKeys::ok = false;

// What the command encrypts with the 4096-bit key the peer decrypts, and the
// other way round; the command's signatures verify in openssl and openssl's
// in the command.
TEST_F(ToolLargeKeys, EveryRsaCommandTakesTheKey)
{
    text_key_file("big.key");
    for (const char *key : {"big.pem", "big.key"}) {
        SCOPED_TRACE(key);
        const Result enc =
            run("rsa encrypt " + q("m.txt") + " --key-file " + q(key) + " -o " + q("c.hex"));
        ASSERT_EQ(enc.status, 0) << enc.err;
        EXPECT_EQ(get("c.hex").size(), 3U * 1024) << "three blocks of 1024 digits";
        const Result back = shell(peer("rsa-decrypt " + q("big.key") + " pkcs1 " + q("c.hex")));
        ASSERT_EQ(back.status, 0) << back.err;
        EXPECT_EQ(back.out, get("m.txt"));

        const Result theirs = shell(peer("rsa-encrypt " + q("big.key") + " pkcs1 " + q("m.txt")));
        ASSERT_EQ(theirs.status, 0) << theirs.err;
        dctest::write_file(path("p.hex"), theirs.out);
        const Result dec = run("rsa decrypt " + q("p.hex") + " --key-file " + q(key));
        ASSERT_EQ(dec.status, 0) << dec.err;
        EXPECT_EQ(dec.out, get("m.txt"));

        ASSERT_EQ(shell("openssl dgst -sha256 -sign " + q("big.pem") + " -out " + q("s.bin") + " " +
                        q("m.txt"))
                      .status,
                  0);
        const Result v = run("rsa verify --file " + q("m.txt") + " --sig-file " + q("s.bin") +
                             " --key-file " + q(key));
        EXPECT_EQ(v.status, 0) << v.err;
        if (DEVCRYPT_TOOL_HAS_SIGN != 0) {
            const Result sig = run("rsa sign --file " + q("m.txt") + " --key-file " + q(key) +
                                   " -o " + q("sig.hex"));
            ASSERT_EQ(sig.status, 0) << sig.err;
            ASSERT_EQ(shell("xxd -r -p " + q("sig.hex") + " >" + q("sig.bin")).status, 0);
            const Result ov = shell("openssl dgst -sha256 -verify " + q("big.pub") +
                                    " -signature " + q("sig.bin") + " " + q("m.txt"));
            EXPECT_EQ(ov.status, 0) << ov.out << ov.err;
        }
    }
    // The public half alone encrypts as well.
    const Result pub = run("rsa encrypt " + q("m.txt") + " --key-file " + q("big.pub"));
    EXPECT_EQ(pub.status, 0) << pub.err;
}

struct SizeCase {
    const char *name;
    std::string args;
    int status;
    std::string says; // a part of the error line
};

// A modulus text of n bits: a leading C digit, then ones.
std::string modulus_of(int bits)
{
    return "C" + std::string(static_cast<std::size_t>(bits / 4 - 1), '1');
}

const SizeCase kSizes[] = {
    // The library takes keys up to what mbed TLS holds.
    {"ModulusAboveTheLibrarysLargest", "rsa encrypt --mod " + modulus_of(8200), 2,
     "8200 bits; the library's RSA routines take keys of 128 to 8192 bits"},
    // rsa genkey states a cap of its own: generation time grows fast with
    // the size.
    {"GenkeyAboveItsCap", "rsa genkey --bits 4104", 2,
     "4104 bits: a key size is a multiple of 8 from 512 to 4096 (rsa genkey's cap"},
    {"PubkeyAboveTheLibrarysLargest", "rsa pubkey --bits 8200", 2,
     "8200 bits: a key size is a multiple of 8 from 512 to 8192 (the library's largest key)"},
    // Below 512 bits the library's block decryption refuses the key.
    {"ManagedPairBelow512", "rsa pubkey --bits 256", 2,
     "the library decrypts only with pairs of 512 bits or more"},
    {"ManagedPairJustBelow512", "rsa pubkey --bits 504 --force", 2,
     "the library decrypts only with pairs of 512 bits or more"},
    {"GenkeyBelow512", "rsa genkey --bits 256", 2,
     "the library decrypts only with pairs of 512 bits or more"},
};

using dctest::PrintTo;

class ToolKeySizes : public ToolTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(ToolKeySizes, OutsideTheLibrarysRangeAreRefusedWithTheReason)
{
    const SizeCase &c = GetParam();
    dctest::write_file(path("m.txt"), "text");
    const Result r = run(c.args + " " + q("m.txt"));
    EXPECT_EQ(r.status, c.status) << r.err;
    expect_one_error_line(r);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    struct stat st {};
    EXPECT_NE(::lstat(path("store").c_str(), &st), 0) << "the store was written";
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolKeySizes, ::testing::ValuesIn(kSizes), dctest::case_name);

// A store entry that holds no key text: a failure to read it (exit 1, the
// entry named), and nothing printed as a key.
struct DamagedCase {
    const char *name;
    int id;
    const char *text;
    const char *entry; // as the message names it
};

const DamagedCase kDamaged[] = {
    {"ModulusNotHex", 421, "zz\n", "entry 421 (mod)"},
    {"PublicExponentNotHex", 419, "01 00 01", "entry 419 (pub)"},
};

class ToolDamagedStore : public ToolTest, public ::testing::WithParamInterface<DamagedCase> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(run("rsa pubkey").status, 0);
        const DamagedCase &c = GetParam();
        dctest::write_file(path("store/" + std::to_string(c.id)), c.text);
        ASSERT_EQ(::chmod(path("store/" + std::to_string(c.id)).c_str(), 0600), 0);
        dctest::write_file(path("m.txt"), "text");
        dctest::write_file(path("c.hex"), std::string(128, 'A'));
    }
    std::string entries() const { return get("store/419") + get("store/420") + get("store/421"); }
};

TEST_P(ToolDamagedStore, IsAFailureToReadThatNamesTheEntry)
{
    const DamagedCase &c = GetParam();
    const std::string before = entries();
    for (const std::string &args :
         {"rsa encrypt --managed " + q("m.txt"), "rsa decrypt --managed " + q("c.hex"),
          std::string("rsa pubkey"), std::string("rsa pubkey --format pem")}) {
        SCOPED_TRACE(args);
        const Result r = run(args);
        EXPECT_EQ(r.status, 1) << r.err;
        expect_one_error_line(r);
        EXPECT_NE(r.err.find(c.entry), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("holds no key text"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(entries(), before) << "the store changed";
}

// store show, the diagnostic view, shows the entry as not a key, with its
// characters escaped, and exits 1.
TEST_P(ToolDamagedStore, ShowSaysNotAKey)
{
    const DamagedCase &c = GetParam();
    const Result r = run("store show");
    EXPECT_EQ(r.status, 1) << r.err;
    expect_one_error_line(r);
    EXPECT_NE(r.err.find(c.entry), std::string::npos) << r.err;
    const std::string name = std::string(c.entry).substr(11, 3);
    std::string shown;
    for (const char ch : std::string(c.text)) {
        shown += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    }
    EXPECT_NE(r.out.find("# " + name + ": not a key: " + shown + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(name + " = "), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolDamagedStore, ::testing::ValuesIn(kDamaged), dctest::case_name);

} // namespace
