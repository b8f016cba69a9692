// The devcrypt command as a whole: every command's output checked when it is
// written (a full disk fails the command), messages that show names as they
// were typed and say what is wrong in the command's own words, standard input
// as a key file, and the help.
#include "tool_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace tooltest;

class ToolFullDisk : public ToolTest {
protected:
    void SetUp() override
    {
        genkey("k.key", 512);
        put("plain.txt", dctest::bytes_of("some text to work on"));
        ASSERT_EQ(run("rsa pubkey -o " + q("pub.key")).status, 0);
        const Result pair = run("store show --reveal");
        ASSERT_EQ(pair.status, 0) << pair.err;
        dctest::write_file(path("pair.key"), pair.out);
        const Result sig = shell(peer("rsa-sign " + q("pair.key") + " " + q("plain.txt")));
        ASSERT_EQ(sig.status, 0) << sig.err;
        signature = sig.out.substr(0, sig.out.find('\n'));
        for (const auto &[args, file] :
             {std::pair{"encrypt " + q("plain.txt") + " " + kKeyOpts, "enc.b64"},
              {"b64 encode " + q("plain.txt"), "text.b64"},
              {"hex encode " + q("plain.txt"), "text.hex"},
              {"rsa encrypt " + q("plain.txt") + " --key-file " + q("k.key"), "rsa.hex"},
              {"gcm encrypt " + q("plain.txt") + " --key " + kKeyHex + " --iv 00", "msg.gcm"}}) {
            const Result r = run(args + " -o " + q(file));
            ASSERT_EQ(r.status, 0) << args << ": " << r.err;
        }
    }
    std::string signature;
};

// Each command with its output to /dev/full: exit 1 and one line that says
// standard output cannot be written.
TEST_F(ToolFullDisk, EveryCommandReportsAFailedWrite)
{
    std::vector<std::string> commands = {
        "--version",
        "--help",
        "rsa --help",
        "help",
        "seq",
        "seq --modulus 1000",
        "store show",
        "store show --reveal",
        "rsa verify --file " + q("plain.txt") + " --sig " + signature,
        "rsa verify --file " + q("plain.txt") + " --sig " + signature + " --key-file " +
            q("pub.key"),
        "rsa pubkey",
        "rsa genkey --bits 512",
        "rsa encrypt " + q("plain.txt") + " --key-file " + q("k.key"),
        "rsa decrypt " + q("rsa.hex") + " --key-file " + q("k.key"),
        "rsa encrypt --managed " + q("plain.txt"),
        "encrypt " + q("plain.txt") + " " + kKeyOpts,
        "decrypt " + q("enc.b64") + " " + kKeyOpts,
        "b64 encode " + q("plain.txt"),
        "b64 decode " + q("text.b64"),
        "hex encode " + q("plain.txt"),
        "hex decode " + q("text.hex"),
        "gcm encrypt " + q("plain.txt") + " --key " + kKeyHex + " --iv 00",
        "gcm decrypt " + q("msg.gcm") + " --key " + kKeyHex + " --iv 00",
    };
    if (DEVCRYPT_TOOL_HAS_SIGN != 0) {
        commands.push_back("rsa sign --file " + q("plain.txt") + " --key-file " + q("k.key"));
    }
    for (const std::string &c : commands) {
        const Result ok = run(c + " >/dev/null");
        EXPECT_EQ(ok.status, 0) << c << ": " << ok.err;
        const Result r = run(c + " >/dev/full");
        EXPECT_EQ(r.status, 1) << c << ": " << r.err;
        expect_one_error_line(r);
        EXPECT_NE(r.err.find("standard output: cannot write"), std::string::npos)
            << c << ": " << r.err;
    }
}

// Plaintext held back for standard output waits in TMPDIR; when that is full
// the message names it, not standard output.
TEST_F(ToolTest, HeldOutputNamesTheFullTemporaryDirectory)
{
    put("plain.bin", dctest::pseudo_random_bytes(200000, 3));
    ASSERT_EQ(run("gcm encrypt " + q("plain.bin") + " -o " + q("msg.gcm") + " --key " + kKeyHex +
                  " --iv 00")
                  .status,
              0);
    ASSERT_EQ(::mkdir(path("tmp").c_str(), 0700), 0);
    // A file size limit of 64 blocks stands for the full directory; the
    // pipe to cat has no such limit.
    const Result r = shell("(trap '' XFSZ; ulimit -f 64; { TMPDIR=" + q("tmp") + " " +
                           tool_command() + " gcm decrypt " + q("msg.gcm") + " --key " + kKeyHex +
                           " --iv 00; echo $? >" + q("status") + "; } | cat >/dev/null)");
    EXPECT_EQ(get("status"), "1\n");
    expect_one_error_line(r);
    EXPECT_NE(r.err.find("the holding file in " + path("tmp") +
                         " (TMPDIR): cannot write: File "
                         "too large"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("standard output"), std::string::npos) << r.err;
    EXPECT_TRUE(dctest::names_in(path("tmp")).empty());
}

struct MessageCase {
    const char *name;
    std::string args;
    int status;
    std::string says; // a part of the error line
};

const std::string kHexName = "3857d21fabc0123456.b64";

const MessageCase kMessages[] = {
    {"HexLikeFileName", "decrypt " + kHexName + " " + kKeyOpts, 1, kHexName},
    {"HexLikeOutputDirectory", "b64 encode /dev/null -o 0123456789abcdef0123/x.b64", 1,
     "0123456789abcdef0123/x.b64"},
    {"ModeByName", "rsa encrypt --mode oaep --mod 00C1", 2,
     "--mode: 'oaep' is not a mode (pkcs1 or raw)"},
    {"OptionTwice", "seq --modulus 5 --modulus 6", 2, "--modulus is given more than once"},
    {"TwoSourcesOfOneGroup", "rsa verify --digest 00 --file /dev/null --sig 00", 2,
     "only one of --digest, --file may be given"},
    {"NoneOfAGroup", "rsa verify --sig 00", 2, "one of --digest, --file is needed"},
    {"Excluded", "rsa encrypt --mod 00C1 --managed", 2,
     "--mod and --managed cannot be given together"},
    {"OptionWithoutValue", "--store", 2, "--store needs a value (DIR)"},
    {"ExtraArgument", "seq extra", 2, "unexpected: extra"},
};

using dctest::PrintTo;

class ToolMessages : public ToolTest, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(ToolMessages, SayWhatIsWrong)
{
    const MessageCase &c = GetParam();
    const Result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    expect_one_error_line(r);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    for (const char *raw : {"FAILED", "At Most", "required but", "excludes", "{"}) {
        EXPECT_EQ(r.err.find(raw), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolMessages, ::testing::ValuesIn(kMessages), dctest::case_name);

TEST_F(ToolTest, KeyFileFromStandardInput)
{
    dctest::write_file(path("aes.key"), "key = " + kKeyHex + "\niv = " + kIvHex + "\n");
    put("plain.txt", dctest::bytes_of("through a key on standard input"));
    const Result by_option = run("encrypt " + q("plain.txt") + " " + kKeyOpts);
    ASSERT_EQ(by_option.status, 0) << by_option.err;
    const Result by_stdin = run("encrypt " + q("plain.txt") + " --key-file -", path("aes.key"));
    ASSERT_EQ(by_stdin.status, 0) << by_stdin.err;
    EXPECT_EQ(by_stdin.out, by_option.out);

    genkey("rsa.key", 512);
    const Result rsa = run("rsa encrypt " + q("plain.txt") + " --key-file -", path("rsa.key"));
    EXPECT_EQ(rsa.status, 0) << rsa.err;

    // Standard input is read once: not for the key file and the data.
    const Result twice = run("decrypt - --key-file -", path("aes.key"));
    EXPECT_EQ(twice.status, 2);
    expect_one_error_line(twice);
    EXPECT_NE(twice.err.find("standard input (-) is given for more than one input"),
              std::string::npos)
        << twice.err;
}

struct KeyFileCase {
    const char *name;
    const char *command; // the key file is added with --key-file
    std::string text;
    std::string says;
};

const KeyFileCase kKeyFiles[] = {
    {"UpperCaseName", "encrypt", "KEY = " + kKeyHex + "\niv = " + kIvHex + "\n",
     "k.txt:1: 'KEY' is not a line of this key file (key, iv)"},
    {"MisspeltName", "encrypt", "kye = " + kKeyHex + "\niv = " + kIvHex + "\n",
     "k.txt:1: 'kye' is not a line of this key file (key, iv)"},
    {"IvInAGcmKeyFile", "gcm encrypt --iv 00", "key = " + kKeyHex + "\niv = " + kIvHex + "\n",
     "k.txt:2: 'iv' is not a line of this key file (key)"},
    {"RsaModulusMisspelt", "rsa encrypt", "modulus = 00C1\npub = 010001\n",
     "k.txt:1: 'modulus' is not a line of this key file (mod, pub, pri)"},
};

class ToolKeyFileNames : public ToolTest, public ::testing::WithParamInterface<KeyFileCase> {};

TEST_P(ToolKeyFileNames, UnknownNameIsAnErrorWithItsLine)
{
    const KeyFileCase &c = GetParam();
    dctest::write_file(path("k.txt"), c.text);
    const Result r = run(std::string(c.command) + " /dev/null --key-file " + q("k.txt"));
    EXPECT_EQ(r.status, 2) << r.err;
    expect_one_error_line(r);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kKeyHex), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolKeyFileNames, ::testing::ValuesIn(kKeyFiles),
                         dctest::case_name);

TEST_F(ToolTest, HelpCommandShowsTheHelp)
{
    const Result top = run("help");
    EXPECT_EQ(top.status, 0) << top.err;
    EXPECT_EQ(top.out, run("--help").out);
    const Result sub = run("help rsa genkey");
    EXPECT_EQ(sub.status, 0) << sub.err;
    EXPECT_EQ(sub.out, run("rsa genkey --help").out);
    EXPECT_EQ(top.err + sub.err, "");
}

// rsa sign is a development aid of the host tool; the device's build names
// it and says so.
TEST_F(ToolTest, SignIsNamedInEveryBuild)
{
    put("data.bin", dctest::bytes_of("data"));
    genkey("k.key", 512);
    const Result r = run("rsa sign --file " + q("data.bin") + " --key-file " + q("k.key"));
    if (DEVCRYPT_TOOL_HAS_SIGN != 0) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.size(), 128U) << "exactly the hex text: " << r.out;
    } else {
        EXPECT_EQ(r.status, 2);
        expect_one_error_line(r);
        EXPECT_NE(r.err.find("'rsa sign' is in the host tool only"), std::string::npos) << r.err;
    }
}

// Files hold exactly the format: no newline after the hex text of rsa
// encrypt, rsa sign and --tag-file.
TEST_F(ToolTest, TextFilesHoldExactlyTheFormat)
{
    put("plain.txt", dctest::bytes_of("abc"));
    genkey("k.key", 512);
    ASSERT_EQ(
        run("rsa encrypt " + q("plain.txt") + " --key-file " + q("k.key") + " -o " + q("c.hex"))
            .status,
        0);
    EXPECT_EQ(get("c.hex").size(), 128U);
    ASSERT_EQ(run("gcm encrypt " + q("plain.txt") + " --key " + kKeyHex + " --iv 00 -o " +
                  q("c.gcm") + " --tag-file " + q("tag.hex"))
                  .status,
              0);
    EXPECT_EQ(get("tag.hex").size(), 32U);
    if (DEVCRYPT_TOOL_HAS_SIGN != 0) {
        ASSERT_EQ(run("rsa sign --file " + q("plain.txt") + " --key-file " + q("k.key") + " -o " +
                      q("sig.hex"))
                      .status,
                  0);
        EXPECT_EQ(get("sig.hex").size(), 128U);
    }
}

} // namespace
