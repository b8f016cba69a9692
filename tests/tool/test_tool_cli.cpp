// SPDX-License-Identifier: Apache-2.0

// The devcrypt command as a whole: every command's output checked when it is
// written (a full disk fails the command), messages that show names as they
// were typed and say what is wrong, standard input
// as a key file, and the help.
#include "tool_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using namespace tooltest;

// Holds one valid input for each command that needs one, so that a failure in the test can come
// only from writing the output. A fatal assertion in SetUp stops the test body from running, so
// the body may take all these files as present.
class ToolFullDisk : public ToolTest {
protected:
    void SetUp() override
    {
        genkey("k.key", 512);
        put("plain.txt", dctest::bytes_of("some text to work on"));
        ASSERT_EQ(run("rsa pubkey -o " + q("pub.key")).status, 0);
        // The store's own pair is written out as a key file because the signature must verify in
        // two ways: against the store's key, and against pub.key, which the pubkey run above took
        // from the same store. k.key is a separate key and would match neither.
        const Result pair = run("store show --reveal");
        ASSERT_EQ(pair.status, 0) << pair.err;
        dctest::write_file(path("pair.key"), pair.out);
        const Result sig = shell(peer("rsa-sign " + q("pair.key") + " " + q("plain.txt")));
        ASSERT_EQ(sig.status, 0) << sig.err;
        // Keeps the first line only, since the value is pasted into a command line where a newline
        // would end the command. With no newline, find gives npos and the whole text is taken.
        signature = sig.out.substr(0, sig.out.find('\n'));
        // The first element spells out std::pair so that the list's element type can be deduced;
        // the plain braces after it convert to that type. The key and IV options here must stay
        // the same as in the decrypt commands of the test, or those would fail before they write
        // anything.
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
    // Hex text of the peer's signature over plain.txt. Changing plain.txt after SetUp would break
    // both verify commands.
    std::string signature;
};

// Each command with its output to /dev/full: exit 1 and one line that says
// standard output cannot be written.
TEST_F(ToolFullDisk, EveryCommandReportsAFailedWrite)
{
    // A new command that writes to standard output belongs in this list. Its arguments must
    // succeed as they stand, because each entry is first run with a working output.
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
    // The macro is tested in a plain if, so the sign command is compiled in every build and added
    // only where the tool has it.
    if (DEVCRYPT_TOOL_HAS_SIGN != 0) {
        commands.push_back("rsa sign --file " + q("plain.txt") + " --key-file " + q("k.key"));
    }
    // Two runs per command: the one to /dev/null proves that the arguments and inputs are good, so
    // exit 1 in the second can be blamed on the output. /dev/full opens normally and fails at the
    // write, so a command that ignores the result of its last write or flush would wrongly exit 0
    // here.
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
    // The size must exceed the limit set below. 64 blocks are 32768 or 65536 bytes, depending on
    // whether the shell counts in 512 or 1024 bytes, and 200000 is above both. The encryption runs
    // before the limit applies, so msg.gcm is complete.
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
    // A pipeline's status is that of its last command, here cat, so the tool's own status is saved
    // in a file. Ignoring XFSZ matters: an ignored signal stays ignored in child processes, so the
    // oversized write returns an error that the tool can report instead of killing it.
    EXPECT_EQ(get("status"), "1\n");
    expect_one_error_line(r);
    EXPECT_NE(r.err.find("the holding file in " + path("tmp") +
                         " (TMPDIR): cannot write: File "
                         "too large"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("standard output"), std::string::npos) << r.err;
    // The failed run must not leave its holding file behind, as that file would contain plaintext.
    EXPECT_TRUE(dctest::names_in(path("tmp")).empty());
}

// Status 1 is expected where the command line is valid but the work fails, 2 where the command
// line itself is wrong.
struct MessageCase {
    const char *name;
    std::string args;
    int status;
    std::string says; // a part of the error line
};

// Looks like key material but is a file name, so a message that masks long runs of hex digits
// would fail the case that uses it. It must be defined before kMessages, since objects in one
// source file are initialised in order.
const std::string kHexName = "3857d21fabc0123456.b64";

const MessageCase kMessages[] = {
    {"HexLikeFileName", "decrypt " + kHexName + " " + kKeyOpts, 1, kHexName},
    {"HexLikeOutputDirectory", "b64 encode /dev/null -o 0123456789abcdef0123/x.b64", 1,
     "0123456789abcdef0123/x.b64"},
    {"ModeByName", "rsa encrypt --mode oaep --mod 00C1", 2,
     "--mode: 'oaep' is not a mode (pkcs1 or raw)"},
    // What CLI11 checks, in its own words, with the command's pointer to the
    // help.
    {"OptionTwice", "seq --modulus 5 --modulus 6", 2, "--modulus: "},
    {"TwoSourcesOfOneGroup", "rsa verify --digest 00 --file /dev/null --sig 00", 2,
     "[--digest,--file]"},
    {"NoneOfAGroup", "rsa verify --sig 00", 2, "[--digest,--file]"},
    {"Excluded", "rsa encrypt --mod 00C1 --managed", 2, "--managed excludes --mod"},
    {"OptionWithoutValue", "--store", 2, "--store: "},
    {"ExtraArgument", "seq extra", 2, ": extra (see devcrypt --help)"},
};

using dctest::PrintTo;

// WithParamInterface is used rather than TestWithParam because ToolTest already brings the gtest
// Test base, and a second one would make the class ambiguous.
class ToolMessages : public ToolTest, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(ToolMessages, SayWhatIsWrong)
{
    const MessageCase &c = GetParam();
    const Result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    expect_one_error_line(r);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    if (c.status == 2) {
        EXPECT_NE(r.err.find("(see devcrypt"), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolMessages, ::testing::ValuesIn(kMessages), dctest::case_name);

TEST_F(ToolTest, KeyFileFromStandardInput)
{
    dctest::write_file(path("aes.key"), "key = " + kKeyHex + "\niv = " + kIvHex + "\n");
    put("plain.txt", dctest::bytes_of("through a key on standard input"));
    // The run with the key on the command line is the reference. Comparing outputs works because
    // the result depends only on key, IV and data, so equal text shows that both values were read
    // correctly from standard input.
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
    // aes.key is a good key file, so the refusal can only come from naming standard input twice.
    // Status 2 marks it as a usage error.
    EXPECT_EQ(twice.status, 2);
    expect_one_error_line(twice);
    EXPECT_NE(twice.err.find("standard input (-) is given for more than one input"),
              std::string::npos)
        << twice.err;
}

// One key file with a wrong name in it. The expected text includes the line number and the list of
// names that the command accepts.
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
    // /dev/null serves as the data, so no input file can be the cause of the error.
    const Result r = run(std::string(c.command) + " /dev/null --key-file " + q("k.txt"));
    EXPECT_EQ(r.status, 2) << r.err;
    expect_one_error_line(r);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // The first three files contain this key, so an error that quoted the offending file's
    // contents would be caught here.
    EXPECT_EQ(r.err.find(kKeyHex), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolKeyFileNames, ::testing::ValuesIn(kKeyFiles),
                         dctest::case_name);

TEST_F(ToolTest, HelpCommandShowsTheHelp)
{
    const Result top = run("help");
    EXPECT_EQ(top.status, 0) << top.err;
    // The two ways to the help are compared with each other, so the wording can change without
    // touching this test.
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
        // A 512-bit signature is 64 bytes, so 128 hex digits. A trailing newline would make it
        // 129.
        EXPECT_EQ(r.out.size(), 128U) << "exactly the hex text: " << r.out;
    } else {
        EXPECT_EQ(r.status, 2);
        expect_one_error_line(r);
        // A build without signing still has to recognise the name; a general unknown-command
        // message would not pass.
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
    // The same sum as for a signature: 512 bits give 64 bytes and 128 digits.
    EXPECT_EQ(get("c.hex").size(), 128U);
    ASSERT_EQ(run("gcm encrypt " + q("plain.txt") + " --key " + kKeyHex + " --iv 00 -o " +
                  q("c.gcm") + " --tag-file " + q("tag.hex"))
                  .status,
              0);
    // No --tag-len is given, so this also fixes the default tag at 16 bytes, written as 32 digits.
    EXPECT_EQ(get("tag.hex").size(), 32U);
    if (DEVCRYPT_TOOL_HAS_SIGN != 0) {
        ASSERT_EQ(run("rsa sign --file " + q("plain.txt") + " --key-file " + q("k.key") + " -o " +
                      q("sig.hex"))
                      .status,
                  0);
        EXPECT_EQ(get("sig.hex").size(), 128U);
    }
}

// ------------------------------------------------------------ usage errors

struct UsageCase {
    // A row without key_file leaves it empty, and then no file is written and the arguments are
    // used unchanged.
    const char *name;
    std::string args;    // @K stands for the key file below
    std::string message; // a part of the error line
    std::string key_file = {};
};

const std::string kAesFile = "key = " + kKeyHex + "\niv = " + kIvHex + "\n";

const UsageCase kUsage[] = {
    {"NoSubcommand", "", "subcommand"},
    {"UnknownSubcommand", "frobnicate", "'devcrypt frobnicate': unknown command"},
    {"MistypedSubcommand", "encyrpt", "did you mean 'devcrypt encrypt'?"},
    {"MistypedRsaSubcommand", "rsa gen", "did you mean 'devcrypt rsa genkey'?"},
    {"UnknownOption", "encrypt --nope", "--nope"},
    {"NoKey", "encrypt", "--key"},
    {"KeyWithoutIv", "encrypt --key " + kKeyHex, "--iv"},
    {"ShortKey", "encrypt --key 2B7E1516 --iv " + kIvHex, "--key: expected 32 hex digits"},
    {"LongKey", "encrypt --key " + kKeyHex + "00 --iv " + kIvHex, "--key"},
    {"NotHexKey", "encrypt --key " + std::string(32, 'g') + " --iv " + kIvHex, "not hexadecimal"},
    {"TwoKeySources", "encrypt --default-key " + kKeyOpts, "excludes"},
    {"DecryptTwoFiles", "decrypt a b --default-key", ""},
    {"KeyFileMissingLine", "encrypt --key-file @K", "k.txt:3: end of file without a line 'iv",
     "# only the key\nkey = " + kKeyHex + "\n"},
    {"KeyFileRepeatedLine", "encrypt --key-file @K", "k.txt:3: a second 'key' line",
     kAesFile + "key = " + kKeyHex + "\n"},
    {"KeyFileBadHex", "decrypt --key-file @K", "k.txt:2: iv: not hexadecimal",
     "key = " + kKeyHex + "\niv = 000102030405060708090A0B0C0D0E0G\n"},
    {"KeyFileWrongLength", "gcm encrypt --iv 00 --key-file @K", "k.txt:1: key: expected 32",
     "key = 00112233\n"},
    {"KeyFileNoEquals", "encrypt --key-file @K", "k.txt:2: expected name = value",
     "key = " + kKeyHex + "\niv " + kIvHex + "\n"},
    {"RsaKeyFileBadHex", "rsa encrypt --key-file @K", "k.txt:1: mod: not a hexadecimal",
     "mod = xyz\n"},
    {"RsaKeyFileNoPri", "rsa decrypt --key-file @K",
     "k.txt:3: a public key; this needs the private key",
     "mod = " + std::string(128, 'C') + "\npub = 010001\n"},
    {"RsaAlone", "rsa", "subcommand"},
    {"RsaEncryptNoKey", "rsa encrypt", "--key-file"},
    {"RsaBadMode", "rsa encrypt --mode oaep --mod 00C1 --pub 010001", "oaep"},
    {"RsaAllowFallbackAlone", "rsa encrypt --allow-fallback --mod 00C1", "--managed"},
    {"RsaGenkeyBits", "rsa genkey --bits 100", "100 bits: a key size is a multiple of 8 from 512"},
    {"RsaGenkeyBitsNotMultipleOf8", "rsa genkey --bits 1001",
     "1001 bits: a key size is a multiple of 8"},
    {"RsaGenkeyBitsNegative", "rsa genkey --bits -1024", "-1024"},
    {"RsaGenkeyBitsHex", "rsa genkey --bits 0x400", "0x400"},
    {"RsaPubkeyBitsOverflow", "rsa pubkey --bits 99999999999999999999", "99999999999999999999"},
    {"RsaVerifyNoDigest", "rsa verify --sig 00", "--digest"},
    {"GcmNoIv", "gcm encrypt --key " + kKeyHex, "--iv"},
    {"GcmTagLen", "gcm encrypt --key " + kKeyHex + " --iv 00 --tag-len 20",
     "Value 20 not in range"},
    {"GcmTagLenNegative", "gcm encrypt --key " + kKeyHex + " --iv 00 --tag-len -16", "-16"},
    {"GcmTagLenHex", "gcm encrypt --key " + kKeyHex + " --iv 00 --tag-len 0x10", "0x10"},
    {"SeqModulusZero", "seq --modulus 0", "Value 0 not in range"},
    {"SeqModulusNegative", "seq --modulus -5", "-5"},
    {"SeqModulusOverflow", "seq --modulus 18446744073709551621", "18446744073709551621"},
    {"SeqModulusHex", "seq --modulus 0x10", "0x10"},
    {"StoreAlone", "store", "subcommand"},
};

class ToolUsage : public ToolTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(ToolUsage, ExitsTwoWithOneLine)
{
    const UsageCase &c = GetParam();
    std::string args = c.args;
    // A row with a key_file must have @K in its arguments: without it find returns npos and
    // replace throws. Only the first @K is replaced.
    if (!c.key_file.empty()) {
        dctest::write_file(path("k.txt"), c.key_file);
        args.replace(args.find("@K"), 2, q("k.txt"));
    }
    const Result r = run(args);
    EXPECT_EQ(r.status, 2) << r.err;
    expect_one_error_line(r);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Usage errors have to be found before anything is written, so a pipe reading the output never
    // gets part of a result.
    EXPECT_EQ(r.out, "");
    // LongKey passes this key with two more digits, so a message that quoted the rejected value
    // would fail here.
    EXPECT_EQ(r.err.find(kKeyHex), std::string::npos) << "key echoed: " << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolUsage, ::testing::ValuesIn(kUsage), dctest::case_name);

// The help of every subcommand, in one shell run: each has an example, and
// the manual page has a section for each command that does the work.
TEST_F(ToolTest, ToolHelpOfEverySubcommand)
{
    // One row per command; the empty command stands for the tool itself.
    struct HelpCase {
        const char *command;
        const char *shows; // more that the help must show
        const char *man;   // the start of its manual section, or nullptr
    };
    // Rows with nullptr are groups that only hold subcommands, so they have help but no manual
    // section. A new subcommand needs a row here, since nothing else in the test discovers it.
    const HelpCase cases[] = {
        {"", "Exit codes", ".SH EXIT STATUS"},
        {"encrypt", "--default-key", "encrypt [FILE...]"},
        {"decrypt", "file FILE ", "decrypt [FILE]"},
        {"rsa", "genkey", nullptr},
        {"rsa genkey", "--force", "rsa genkey"},
        {"rsa encrypt", "zero byte", "rsa encrypt"},
        {"rsa decrypt", "--allow-fallback", "rsa decrypt"},
        {"rsa pubkey", "--allow-fallback", "rsa pubkey"},
        {"rsa verify", "--key-file", "rsa verify"},
        {"gcm", "decrypt", nullptr},
        {"gcm encrypt", "--tag-file", "gcm encrypt"},
        {"gcm decrypt", "--tag", "gcm decrypt"},
        {"b64", "encode", nullptr},
        {"b64 encode", "OUT", "b64 encode|decode"},
        {"b64 decode", "OUT", "b64 encode|decode"},
        {"hex", "decode", nullptr},
        {"hex encode", "OUT", "hex encode|decode"},
        {"hex decode", "OUT", "hex encode|decode"},
        {"seq", "--modulus", "seq"},
        {"store", "show", nullptr},
        {"store show", "--reveal", "store show"},
        {"store import", "--force", "store import"},
    };
    // Each help text is followed by a line with the marker @@ and the exit status, which lets one
    // shell output be cut back into its parts. A help text that contained the marker itself would
    // be cut too early.
    std::string script;
    for (const auto &c : cases) {
        script += "DEVCRYPT_STORE_DIR=" + q("store") + " " + tool_command() + " " + c.command +
                  " --help; echo \"@@ $?\"; ";
    }
    const Result all = shell(script);
    EXPECT_EQ(all.err, "");
    const std::string man = dctest::read_file(DEVCRYPT_TOOL_MANPAGE);
    // Start of the current help text in the joined output. The loop relies on the rows being in
    // the same order as when the script was built.
    std::size_t at = 0;
    for (const auto &c : cases) {
        const std::size_t end = all.out.find("@@ ", at);
        // Fatal, because substr at npos would throw in the lines below.
        ASSERT_NE(end, std::string::npos) << c.command;
        const std::string help = all.out.substr(at, end - at);
        EXPECT_EQ(all.out.substr(end, 5), "@@ 0\n") << c.command;
        EXPECT_NE(help.find("Example"), std::string::npos) << c.command << ":\n" << help;
        EXPECT_NE(help.find(c.shows), std::string::npos) << c.command << ":\n" << help;
        EXPECT_EQ(help.find("[file...]"), std::string::npos) << c.command;
        if (c.man != nullptr) {
            // A name starting with a dot is used as it stands. Any other gets the subsection macro
            // and an opening quote but no closing one, so the match is on the start of the
            // heading: seq looks for .SS "seq and still matches when options follow.
            const std::string heading = c.man[0] == '.' ? c.man : ".SS \"" + std::string(c.man);
            EXPECT_NE(man.find(heading), std::string::npos) << "no manual section " << heading;
        }
        // The marker line for status 0 has five characters, newline included. A status of two or
        // more digits leaves its tail at the start of the next text, but the check above has
        // already failed by then.
        at = end + 5;
    }
    // Every run was pointed at this path as its store, so asking for help must not have the side
    // effect of creating it.
    EXPECT_FALSE(std::filesystem::exists(path("store"))) << "help created the store";
}

TEST_F(ToolTest, ToolHelpVersionAndDevelopmentKeyWarning)
{
    const Result v = run("--version");
    EXPECT_EQ(v.status, 0);
    // rfind with position 0 can match only at the start, so this is a prefix test. It fixes the
    // major version at 1 and has to change with it.
    EXPECT_EQ(v.out.rfind("devcrypt 1.", 0), 0U) << v.out;
    const Result h = run("encrypt --help");
    EXPECT_NE(h.out.find("DEVELOPMENT ONLY"), std::string::npos) << h.out;
}

// ------------------------------------------------------- seq and store

TEST_F(ToolTest, ToolSeqDrawsInRange)
{
    const Result r = run("seq");
    ASSERT_EQ(r.status, 0) << r.err;
    const long v = std::stol(r.out);
    // Without a modulus zero is not a valid result, while the modulus runs below may give 0: their
    // range is 0 to 9.
    EXPECT_GE(v, 1);
    EXPECT_LT(v, 1L << 30);
    for (int i = 0; i < 5; ++i) {
        const Result m = run("seq --modulus 10");
        ASSERT_EQ(m.status, 0) << m.err;
        const long x = std::stol(m.out);
        EXPECT_GE(x, 0);
        EXPECT_LT(x, 10);
    }
}

// ------------------------------------------------------------- terminal

// script(1) provides a terminal: one-line text results end with a newline
// there, files keep the format.
TEST_F(ToolTest, ToolTextOnTerminalEndsWithNewline)
{
    if (!dctest::have_program("script")) {
        GTEST_SKIP() << "script (util-linux) not installed";
    }
    // The bytes of "hi" are 68 69, which gives 6869 in hex and aGk= in Base64, the two texts
    // looked for below.
    put("in.bin", dctest::bytes_of("hi"));
    const std::string t = tool_command();
    // The bar after each command shows whether its output ended the line: without the newline the
    // record would read 6869| on one line.
    const std::string cmd = t + " hex encode " + q("in.bin") + "; echo '|'; " + t + " b64 encode " +
                            q("in.bin") + "; echo '|'; " + t + " encrypt " + q("in.bin") + " " +
                            kKeyOpts + "; echo '|'";
    const Result r =
        shell("script -qec " + shell_quote(cmd) + " " + q("typescript") + " </dev/null");
    // This is the status of the last echo in the command string, so it shows that the terminal
    // session ran, not that each tool run succeeded. The text checks below cover that.
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string text = get("typescript");
    // The terminal turns each newline into a carriage return and a newline, hence \r\n in the
    // recorded text.
    EXPECT_NE(text.find("6869\r\n|"), std::string::npos) << text;
    EXPECT_NE(text.find("aGk=\r\n|"), std::string::npos) << text;
    // The same encryption with its output captured instead of shown. It supplies the expected text
    // for the terminal and, in the last check, shows that no newline is added there.
    const Result enc = run("encrypt " + q("in.bin") + " " + kKeyOpts);
    EXPECT_NE(text.find(enc.out + "\r\n|"), std::string::npos) << text;
    EXPECT_EQ(enc.out.find('\n'), std::string::npos) << "a file or pipe gains a terminator";
}

// ------------------------------------------------- what cannot be read

struct UnreadableCase {
    const char *name;
    std::string args;
    std::string says;
};

const UnreadableCase kUnreadable[] = {
    {"AesKeyFile", "encrypt /dev/null --key-file nope.key", "nope.key: cannot read"},
    {"RsaKeyFile", "rsa encrypt /dev/null --key-file nope.key", "nope.key: cannot read"},
    {"GcmKeyFile", "gcm encrypt /dev/null --iv 00 --key-file nope.key", "nope.key: cannot read"},
    {"ImportKeyFile", "store import --key-file nope.key", "nope.key: cannot read"},
    {"VerifyKeyFile",
     "rsa verify --digest " + std::string(64, '0') + " --sig 00 --key-file nope.key",
     "nope.key: cannot read"},
    {"SignedFile", "rsa verify --file nope.bin --sig 00", "nope.bin: cannot read"},
    {"SignatureFile", "rsa verify --digest " + std::string(64, '0') + " --sig-file nope.sig",
     "nope.sig: cannot read"},
    {"AadFile", "gcm encrypt /dev/null --key " + kKeyHex + " --iv 00 --aad-file nope.aad",
     "nope.aad: cannot read"},
    {"TagFile", "gcm decrypt /dev/null --key " + kKeyHex + " --iv 00 --tag-file nope.tag",
     "nope.tag: cannot read"},
    {"Input", "b64 encode nope.bin", "nope.bin: cannot read"},
    {"Output", "b64 encode /dev/null -o no-dir/x.b64", "no-dir/x.b64: cannot create"},
};

class ToolUnreadable : public ToolTest, public ::testing::WithParamInterface<UnreadableCase> {};

// A usage error is 2; a file that cannot be read or written is 1, whichever
// option names it.
TEST_P(ToolUnreadable, ExitsOneWithTheReason)
{
    const UnreadableCase &c = GetParam();
    const Result r = run(c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    expect_one_error_line(r);
    EXPECT_NE(r.err.find(c.says + ": No such file or directory"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolUnreadable, ::testing::ValuesIn(kUnreadable),
                         dctest::case_name);

// The manual page names the development key and IV, in the form openssl enc
// takes: its command line reads a --default-key file.
TEST_F(ToolTest, ManualPageNamesTheDevelopmentKey)
{
    // The page's text with each \- as the - it stands for.
    std::string man;
    for (const char c : dctest::read_file(DEVCRYPT_TOOL_MANPAGE)) {
        if (c == '-' && !man.empty() && man.back() == '\\') {
            man.pop_back();
        }
        man += c;
    }
    const auto at = man.find("openssl enc -d");
    ASSERT_NE(at, std::string::npos);
    const std::string openssl = man.substr(at, man.find_first_of("\"\n", at) - at);
    EXPECT_NE(openssl.find(" -K "), std::string::npos) << openssl;
    EXPECT_NE(openssl.find(" -iv "), std::string::npos) << openssl;
    put("plain.txt", dctest::bytes_of("read back with openssl"));
    ASSERT_EQ(run("encrypt --default-key " + q("plain.txt") + " -o " + q("dev.b64")).status, 0);
    const Result r = shell(openssl + " -in " + q("dev.b64"));
    EXPECT_EQ(r.status, 0) << openssl << ": " << r.err;
    EXPECT_EQ(r.out, "read back with openssl") << openssl;
}

// Every key-file option's help names the forms it reads.
TEST_F(ToolTest, RsaKeyFileHelpListsPemAndDer)
{
    for (const char *command :
         {"rsa encrypt", "rsa decrypt", "rsa sign", "rsa verify", "store import"}) {
        const Result h = run(std::string(command) + " --help");
        ASSERT_EQ(h.status, 0) << command;
        const auto at = h.out.find("--key-file");
        ASSERT_NE(at, std::string::npos) << command;
        const std::string text = h.out.substr(at, h.out.find("\n  -", at + 1) - at);
        EXPECT_NE(text.find("PEM"), std::string::npos) << command << ": " << text;
        EXPECT_NE(text.find("DER"), std::string::npos) << command << ": " << text;
    }
}

// The README's list of commands has every subcommand and key format option.
TEST_F(ToolTest, ReadmeListsEveryCommand)
{
    const std::string readme = dctest::read_file(DEVCRYPT_TOOL_README);
    for (const char *command :
         {"`encrypt", "`decrypt", "`rsa genkey", "`rsa encrypt", "rsa pubkey", "`rsa verify",
          "`rsa sign", "`gcm encrypt", "`b64 encode", "`hex encode", "`seq", "`store show",
          "`store import", "store show [--reveal | --format", "rsa pubkey [--format",
          "rsa genkey [--bits N] [-o F] [--format", "--public-only"}) {
        EXPECT_NE(readme.find(command), std::string::npos) << command;
    }
}

} // namespace
