// SPDX-License-Identifier: Apache-2.0

// What users of the devcrypt command run into: openssl's PKCS #12 dumps as
// key files, raw RSA of any length, the reason of a failed store write,
// hints for common mistakes, option groups that say what they need, and
// CBC plaintext held back until its padding is checked.
#include "tool_fixture.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <sys/stat.h>

namespace {

using namespace tooltest;

class ToolOpensslFiles : public ToolTest {
protected:
    int openssl(const std::string &args) const { return shell("openssl " + args).status; }
};

// openssl pkcs12 -nodes writes Bag Attributes, the certificate and then the
// private key: the key block is the key. Two key blocks are refused.
TEST_F(ToolOpensslFiles, Pkcs12DumpGivesItsKeyBlock)
{
    ASSERT_EQ(openssl("genrsa -out " + q("k.pem") + " 1024"), 0);
    ASSERT_EQ(openssl("genrsa -out " + q("k2.pem") + " 1024"), 0);
    ASSERT_EQ(
        openssl("req -new -x509 -key " + q("k.pem") + " -subj /CN=peer -days 2 -out " + q("c.pem")),
        0);
    ASSERT_EQ(openssl("pkcs12 -export -inkey " + q("k.pem") + " -in " + q("c.pem") +
                      " -passout pass:x -out " + q("p.p12")),
              0);
    ASSERT_EQ(openssl("pkcs12 -in " + q("p.p12") + " -nodes -passin pass:x -out " + q("all.pem")),
              0);
    ASSERT_LT(get("all.pem").find("CERTIFICATE"), get("all.pem").find("PRIVATE KEY"));
    put("m.txt", dctest::bytes_of("to the holder of the bag"));
    ASSERT_EQ(openssl("pkeyutl -encrypt -inkey " + q("k.pem") + " -in " + q("m.txt") + " -out " +
                      q("c.bin")),
              0);
    ASSERT_EQ(shell("xxd -p " + q("c.bin") + " >" + q("c.hex")).status, 0);
    const Result dec = run("rsa decrypt " + q("c.hex") + " --key-file " + q("all.pem"));
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.out, get("m.txt"));

    struct Case {
        std::string content;
        std::string says;
    };
    const Case refused[] = {
        {get("all.pem") + get("k2.pem"), "all2.pem: 2 private key blocks"},
        {get("k.pem") + get("c.pem") + get("k2.pem") + get("k.pem"),
         "all2.pem: 3 private key blocks"},
    };
    for (const Case &c : refused) {
        dctest::write_file(path("all2.pem"), c.content);
        const Result r = run("rsa decrypt " + q("c.hex") + " --key-file " + q("all2.pem"));
        EXPECT_EQ(r.status, 2) << r.err;
        expect_one_error_line(r);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// Raw mode completes a short last block with zero bytes, as the library
// does: the peer's raw decryption gives the input and the zeros, the
// command's gives the input.
TEST_F(ToolTest, RawModeTakesAShortLastBlock)
{
    genkey("k.key", 512);
    for (const std::size_t n : {1U, 63U, 65U, 100U}) {
        SCOPED_TRACE(n);
        const std::string text(n, 'r');
        put("m.txt", dctest::bytes_of(text));
        const Result enc = run("rsa encrypt --mode raw " + q("m.txt") + " --key-file " +
                               q("k.key") + " -o " + q("c.hex"));
        ASSERT_EQ(enc.status, 0) << enc.err;
        const std::size_t blocks = (n + 63) / 64;
        EXPECT_EQ(get("c.hex").size(), blocks * 128);
        const Result peer_dec = shell(peer("rsa-decrypt " + q("k.key") + " raw " + q("c.hex")));
        ASSERT_EQ(peer_dec.status, 0) << peer_dec.err;
        EXPECT_EQ(peer_dec.out, text + std::string(blocks * 64 - n, '\0'));
        const Result dec =
            run("rsa decrypt --mode raw " + q("c.hex") + " --key-file " + q("k.key"));
        ASSERT_EQ(dec.status, 0) << dec.err;
        EXPECT_EQ(dec.out, text);
    }
    const Result help = run("rsa encrypt --help");
    EXPECT_NE(help.out.find("completed with zero bytes"), std::string::npos) << help.out;
}

// A store that refuses the write: the message gives the system's reason.
TEST_F(ToolTest, FailedStoreWriteSaysWhy)
{
    genkey("k.key", 512);
    ASSERT_EQ(::mkdir(path("store").c_str(), 0700), 0);
    // A file size limit of nothing stands for a full disk.
    // It holds for standard error too, which goes through a pipe.
    const Result r = shell("(trap '' XFSZ; ulimit -f 0; DEVCRYPT_STORE_DIR=" + q("store") + " " +
                           tool_command() + " store import --key-file " + q("k.key") +
                           " 2>&1; echo status $?) | cat");
    EXPECT_NE(r.out.find("devcrypt: the key pair cannot be written to the store: File too "
                         "large\nstatus 1\n"),
              std::string::npos)
        << r.out;
}

struct HintCase {
    const char *name;
    std::string args; // @F stands for the file below
    int status;
    std::string says; // a part of the error line
    std::string file = {};
};

const HintCase kHints[] = {
    // A 16-character text key, of hex digits or not.
    {"TextKey", "encrypt --key mysecretpassword --iv " + kIvHex, 2, "devcrypt hex encode"},
    {"TextKeyOfHexDigits", "encrypt --key 0123456789abcdef --iv " + kIvHex, 2,
     "devcrypt hex encode"},
    {"TextKeyInAKeyFile", "encrypt --key-file @F", 2, "devcrypt hex encode",
     "key = mysecretpassword\niv = " + kIvHex + "\n"},
    // openssl enc's own format, with a salt from a password.
    {"OpensslSaltedFile", "decrypt @F " + kKeyOpts, 1, "openssl's own format",
     "U2FsdGVkX18Xnv0pB96+tBqxmgaYfpAOLS8JOwlvqGU="},
    // The cp habit.
    {"OutputAsSecondFile", "decrypt in.b64 out.txt " + kKeyOpts, 2,
     "the output file is given with -o (devcrypt decrypt in.b64 -o out.txt)"},
};

using dctest::PrintTo;

class ToolHints : public ToolTest, public ::testing::WithParamInterface<HintCase> {};

TEST_P(ToolHints, PointToWhatWasMeant)
{
    const HintCase &c = GetParam();
    std::string args = c.args;
    if (!c.file.empty()) {
        dctest::write_file(path("f"), c.file);
        args.replace(args.find("@F"), 2, q("f"));
    }
    const Result r = run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    expect_one_error_line(r);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("mysecretpassword"), std::string::npos) << "key echoed: " << r.err;
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolHints, ::testing::ValuesIn(kHints), dctest::case_name);

// The option groups are named for what they need: an option that needs
// another is listed only with it.
struct GroupCase {
    const char *name;
    std::string args;
    std::string lone; // an option that does nothing alone
    std::string together;
};

const GroupCase kGroups[] = {
    {"AesKey", "encrypt", "--iv", "--key with --iv"},
    {"RsaKey", "rsa encrypt", "--pub", "--mod [--pub] [--pri]"},
};

class ToolOptionGroups : public ToolTest, public ::testing::WithParamInterface<GroupCase> {};

TEST_P(ToolOptionGroups, SayWhatIsNeeded)
{
    const GroupCase &c = GetParam();
    const Result r = run(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    expect_one_error_line(r);
    EXPECT_NE(r.err.find(c.together), std::string::npos) << r.err;
    for (const std::string &item : {"[" + c.lone + ",", "," + c.lone + ",", "," + c.lone + "]"}) {
        EXPECT_EQ(r.err.find(item), std::string::npos) << r.err;
    }
    EXPECT_NE(r.err.find("--key-file"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolOptionGroups, ::testing::ValuesIn(kGroups), dctest::case_name);

// With a wrong key, CBC decryption to standard output or a pipe gives
// nothing: the plaintext waits until the last block's padding is checked.
TEST_F(ToolTest, CbcDecryptHoldsStandardOutputBack)
{
    put("plain.txt", dctest::bytes_of(std::string(55, 'p')));
    ASSERT_EQ(run("encrypt " + q("plain.txt") + " -o " + q("c.b64") + " " + kKeyOpts).status, 0);
    const std::string wrong = "--key " + std::string(32, '1') + " --iv " + kIvHex;
    for (const std::string &to : {std::string(""), std::string(" -o -")}) {
        SCOPED_TRACE(to);
        const Result r =
            shell("(" + tool_command() + " decrypt " + q("c.b64") + to + " " + wrong + " | od -c)");
        expect_one_error_line(r);
        EXPECT_NE(r.err.find("wrong key"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "0000000\n") << "plaintext released";
        const Result ok = run("decrypt " + q("c.b64") + to + " " + kKeyOpts);
        EXPECT_EQ(ok.status, 0) << ok.err;
        EXPECT_EQ(ok.out, get("plain.txt"));
    }
    const std::string man = dctest::read_file(DEVCRYPT_TOOL_MANPAGE);
    EXPECT_NE(man.find("one wrong key in 256"), std::string::npos);
}

} // namespace
