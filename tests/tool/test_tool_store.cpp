// SPDX-License-Identifier: Apache-2.0

// The devcrypt command on the configuration store: store show, rsa verify and
// rsa pubkey against the device's own store (a fixed store library put first
// with LD_LIBRARY_PATH) and against the stand-in, where a look never writes
// and a stored pair is never replaced without --force.
#include "tool_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <string_view>
#include <vector>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace tooltest;

// The pair the fixed store library (tests/tool/fixed_store.c) gives.
const std::string kFixedMod = "BE4BF80140B2204C3C255233B8EB1785E7468EBCD6CD7DF27FB6651A9BDC660A"
                              "F113BE36579C8553D09A30F36D1CD1DEB16AB710E37CD2735B2680904DAF68D5";
// Its 128 digits are the number that store show must report while it hides the value.
const std::string kFixedPri = "32EED869556C97B26FE2B956B8A6CBBBFE43E74E69DBC45B148DB80FE029A471"
                              "D062E725E63954FD1721F4B1209D5B368BC9E6111D6AE6208FBF5B5A11FC67A1";

// Runs the tool on a store with a known pair, so the tests can state the expected output in full.
// The same pair is in fixed.key, from which the peer signs and encrypts.
class ToolDeviceStore : public ToolTest {
protected:
    void SetUp() override
    {
        // These texts must stay equal to what the fixed library returns; otherwise the peer's
        // signature belongs to another key and the verify tests fail.
        dctest::write_file(path("fixed.key"),
                           "mod = " + kFixedMod + "\npub = 010001\npri = " + kFixedPri + "\n");
        put("data.bin", dctest::pseudo_random_bytes(5000, 7));
        const Result s = shell(peer("rsa-sign " + q("fixed.key") + " " + q("data.bin")));
        ASSERT_EQ(s.status, 0) << s.err;
        signature = s.out.substr(0, s.out.find('\n'));
    }
    // The tool with the fixed store library in place of the stand-in, and no
    // stand-in directory that it could fall back on.
    Result device(const std::string &args) const
    {
        return run(args, "/dev/null",
                   "FIXED_STORE_LOG=" + q("writes.log") +
                       " DEVCRYPT_STORE_DIR=" + q("no-such-store"),
                   tool_command_with_libraries(DEVCRYPT_TOOL_FIXED_STORE_DIR));
    }
    // Made by the peer over data.bin with the fixed pair, in hex without the line end.
    std::string signature;
};

TEST_F(ToolDeviceStore, StoreShowListsTheDeviceEntries)
{
    const Result r = device("store show");
    ASSERT_EQ(r.status, 0) << r.err;
    // The whole output is compared, so a private exponent printed on an extra line would fail too.
    EXPECT_EQ(r.out, "mod = " + kFixedMod +
                         "\npub = 010001\n# pri: hidden, 128 hex digits; --reveal shows it\n");
    const Result all = device("store show --reveal");
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out, "mod = " + kFixedMod + "\npub = 010001\npri = " + kFixedPri + "\n");
    EXPECT_FALSE(std::filesystem::exists(path("writes.log")));
    EXPECT_FALSE(std::filesystem::exists(path("no-such-store")));
}

TEST_F(ToolDeviceStore, VerifyChecksAgainstTheDevicePair)
{
    const Result ok = device("rsa verify --file " + q("data.bin") + " --sig " + signature);
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "signature valid\n");
    std::string bad = signature;
    // Digit 10 is the upper half of byte 5. The length stays right, so the failure has to come
    // from the signature check itself.
    bad[10] = bad[10] == '0' ? '1' : '0';
    const Result no = device("rsa verify --file " + q("data.bin") + " --sig " + bad);
    EXPECT_EQ(no.status, 1);
    expect_one_error_line(no);
    EXPECT_NE(no.err.find("not valid"), std::string::npos) << no.err;
    EXPECT_FALSE(std::filesystem::exists(path("writes.log"))) << get("writes.log");
}

TEST_F(ToolDeviceStore, PubkeyAndManagedDecryptUseTheDevicePair)
{
    const Result pub = device("rsa pubkey");
    ASSERT_EQ(pub.status, 0) << pub.err;
    EXPECT_EQ(pub.out, "mod = " + kFixedMod + "\npub = 010001\n");
    put("plain.txt", dctest::bytes_of("to the device"));
    // The peer uses the public half of fixed.key. The tool is given no key file, so it can recover
    // the text only with the private exponent from the device's store.
    const Result enc = shell(peer("rsa-encrypt " + q("fixed.key") + " pkcs1 " + q("plain.txt")));
    ASSERT_EQ(enc.status, 0) << enc.err;
    dctest::write_file(path("c.hex"), enc.out);
    const Result dec = device("rsa decrypt --managed " + q("c.hex"));
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.out, "to the device");
    EXPECT_FALSE(std::filesystem::exists(path("writes.log"))) << get("writes.log");
}

// The stand-in store of the test directory, filled and read as its files
// (one per entry, named by the id).
class ToolStandInStore : public ToolTest {
protected:
    // The commands below that have no --store option read this directory. It starts empty, and
    // each test fills it as it needs.
    void SetUp() override { ASSERT_EQ(::mkdir(path("store").c_str(), 0700), 0); }
    void put_entry(int id, const std::string &text) const
    {
        const std::string file = path("store/" + std::to_string(id));
        dctest::write_file(file, text);
        // Sets the mode explicitly, so that an entry is private to its owner whatever mode the
        // file was created with.
        ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    }
    std::string entry(int id) const { return get("store/" + std::to_string(id)); }
    // A pair of bits from rsa genkey, put into the store.
    void store_pair(int bits) const
    {
        genkey("pair.key", bits);
        const std::string text = get("pair.key");
        for (const auto &[id, name] : {std::pair{419, "pub"}, {420, "pri"}, {421, "mod"}}) {
            // The names have three letters, so name and " = " take 6 characters, and the value
            // runs from there to the line end: "pub = 010001" gives "010001".
            const auto at = text.find(std::string(name) + " = ") + 6;
            put_entry(id, text.substr(at, text.find('\n', at) - at));
        }
    }
    // Returns a signature of the right length that was not made with a key, for tests in which the
    // store makes the command fail. It also writes data.bin; as the result is part of run's
    // argument, the file exists before the command starts.
    std::string signed_data() const
    {
        dctest::write_file(path("data.bin"), "data");
        return std::string(128, 'A');
    }
};

struct BrokenCase {
    const char *name;
    int bits;             // the stored pair's size
    const char *mismatch; // an entry taken from another pair, or nullptr
    const char *message;
};

// In the first two cases each text is well formed by itself, so the fault shows only when the
// parts are checked against each other. The third pair does match and is refused for its size.
const BrokenCase kBroken[] = {
    {"PrivateExponentOfAnotherPair", 512, "pri", "the stored texts are not one key pair"},
    {"ModulusOfAnotherPair", 512, "mod", "the stored texts are not one key pair"},
    {"LargerPair", 1024, nullptr,
     "the stored pair is 1024 bits; only a 512-bit pair is checked against the store"},
};

using dctest::PrintTo;

class ToolVerifyStored : public ToolStandInStore,
                         public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(ToolVerifyStored, SaysWhyAndWritesNothing)
{
    const BrokenCase &c = GetParam();
    store_pair(c.bits);
    if (c.mismatch != nullptr) {
        genkey("other.key", c.bits);
        const std::string other = get("other.key");
        const auto at = other.find(std::string(c.mismatch) + " = ") + 6;
        // The first letter picks the entry: 'p' means pri (420), anything else mod (421). A case
        // that names "pub" would also write to 420, so the table must keep to pri and mod.
        put_entry(c.mismatch[0] == 'p' ? 420 : 421, other.substr(at, other.find('\n', at) - at));
    }
    // The slash can't occur in hex text, so the joined string also shows a digit that moved from
    // one entry to the next.
    const std::string before = entry(419) + "/" + entry(420) + "/" + entry(421);
    const Result r = run("rsa verify --file " + q("data.bin") + " --sig " + signed_data());
    EXPECT_EQ(r.status, 1);
    expect_one_error_line(r);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(entry(419) + "/" + entry(420) + "/" + entry(421), before) << "the store changed";
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolVerifyStored, ::testing::ValuesIn(kBroken), dctest::case_name);

TEST_F(ToolStandInStore, VerifyNamesAnUnreadableEntryWithTheReason)
{
    // Starts from a complete valid pair, so that the link is the one thing wrong.
    store_pair(512);
    // The stand-in opens no entry through a symbolic link.
    ASSERT_EQ(::unlink(path("store/420").c_str()), 0);
    // The target is relative to the store directory and leads to the readable entry 419. The error
    // therefore comes from the link itself, not from a missing target.
    ASSERT_EQ(::symlink("419", path("store/420").c_str()), 0);
    const Result r = run("rsa verify --file " + q("data.bin") + " --sig " + signed_data());
    EXPECT_EQ(r.status, 1);
    expect_one_error_line(r);
    EXPECT_NE(r.err.find("entry 420 (pri) cannot be read: Too many levels of symbolic links"),
              std::string::npos)
        << r.err;
}

TEST_F(ToolStandInStore, VerifyAndShowOfAnEmptyStoreWriteNothing)
{
    // A look at an empty store has two outcomes: verify has no key to check with and fails, while
    // show reports three empty entries and succeeds. Neither may create a pair, as rsa pubkey
    // would.
    const Result v = run("rsa verify --file " + q("data.bin") + " --sig " + signed_data());
    EXPECT_EQ(v.status, 1);
    expect_one_error_line(v);
    EXPECT_NE(v.err.find("no stored key pair"), std::string::npos) << v.err;
    const Result show = run("store show");
    EXPECT_EQ(show.status, 0) << show.err;
    EXPECT_EQ(show.out, "# mod: empty\n# pub: empty\n# pri: empty\n");
    EXPECT_TRUE(dctest::names_in(path("store")).empty()) << "a look wrote to the store";
}

// A look at a store that does not exist yet reads it as empty and makes
// nothing: neither the directory nor a missing parent.
TEST_F(ToolTest, ShowAndVerifyOfAMissingStoreMakeNothing)
{
    dctest::write_file(path("data.bin"), "data");
    for (const char *store : {"store", "missing/parent/store"}) {
        SCOPED_TRACE(store);
        const Result show = run("--store " + q(store) + " store show");
        EXPECT_EQ(show.status, 0) << show.err;
        EXPECT_EQ(show.out, "# mod: empty\n# pub: empty\n# pri: empty\n");
        const Result v = run("--store " + q(store) + " rsa verify --file " + q("data.bin") +
                             " --sig " + std::string(128, 'A'));
        EXPECT_EQ(v.status, 1);
        EXPECT_NE(v.err.find("no stored key pair"), std::string::npos) << v.err;
    }
    struct stat st {};
    EXPECT_NE(::lstat(path("store").c_str(), &st), 0) << "a look made the store";
    EXPECT_NE(::lstat(path("missing").c_str(), &st), 0) << "a look made a parent";
}

TEST_F(ToolStandInStore, PubkeyOfAnotherSizeRefusesToReplaceTheStoredPair)
{
    store_pair(512);
    const std::string before = entry(421);
    const Result r = run("rsa pubkey --bits 2048");
    EXPECT_EQ(r.status, 1);
    expect_one_error_line(r);
    EXPECT_NE(r.err.find("the stored pair is 512 bits"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("a pair of any size but 512 bits is replaced on every refresh"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("the managed commands work on 512 bits"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(entry(421), before);

    const Result same = run("rsa pubkey");
    ASSERT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, "mod = " + before + "\npub = 010001\n");
    EXPECT_EQ(entry(421), before);

    const Result forced = run("rsa pubkey --bits 1024 --force");
    ASSERT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(entry(421).size(), 256U);
    // The managed calls then say what the store holds.
    put("plain.txt", dctest::bytes_of("x"));
    const Result managed = run("rsa encrypt --managed " + q("plain.txt"));
    EXPECT_EQ(managed.status, 1);
    expect_one_error_line(managed);
    EXPECT_NE(managed.err.find("the stored pair is 1024 bits"), std::string::npos) << managed.err;
}

TEST_F(ToolTest, ToolStoreShowMasksThePrivateExponent)
{
    // Must run before rsa pubkey, which fills the store for the rest of the test.
    const Result empty = run("store show");
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_NE(empty.out.find("# mod: empty"), std::string::npos) << empty.out;

    ASSERT_EQ(run("rsa pubkey").status, 0);
    store_key_file("pair.txt");
    const std::string pair = get("pair.txt");
    const std::size_t at = pair.find("pri = ") + 6;
    // The value ends at the first character that is not an upper-case hex digit, such as the
    // newline. If there is none, the length reaches past the end and substr takes the rest.
    const std::string pri = pair.substr(at, pair.find_first_not_of("0123456789ABCDEF", at) - at);
    // A 512-bit private exponent: 128 digits, fewer when its top byte is 0.
    ASSERT_GE(pri.size(), 100U);
    ASSERT_LE(pri.size(), 128U);
    const Result shown = run("store show");
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("\npub = 010001\n# pri: hidden, "), std::string::npos) << shown.out;
    // Searches for the first 16 digits only, so that showing a part of the exponent fails as well
    // as showing it whole.
    EXPECT_EQ(shown.out.find(pri.substr(0, 16)), std::string::npos) << "private exponent shown";
    const Result revealed = run("store show --reveal");
    EXPECT_NE(revealed.out.find("pri = " + pri + "\n"), std::string::npos);

    // --store takes the place of the environment variable.
    ASSERT_EQ(run("--store " + q("elsewhere") + " rsa pubkey").status, 0);
    // The option stands behind the command here and before it in the call above; both places must
    // work.
    const Result other = run("store show --store " + q("elsewhere"));
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_NE(other.out.find("mod = "), std::string::npos);
    EXPECT_NE(other.out, shown.out) << "each store has a pair of its own";
    // Making a pair in the other store must leave the default one as it was.
    EXPECT_EQ(run("store show").out, shown.out);
    EXPECT_TRUE(std::filesystem::exists(path("elsewhere")));
    // /proc/version is a regular file, so nothing can be opened or created below it, even by root.
    // The command must fail with one error line and still say on standard output which entry it
    // could not read.
    const Result unreadable = run("--store /proc/version/x store show");
    EXPECT_EQ(unreadable.status, 1);
    expect_one_error_line(unreadable);
    EXPECT_NE(unreadable.out.find("# mod: entry 421 (mod) cannot be read"), std::string::npos)
        << unreadable.out;
}

// Nothing can decrypt with a pair made after the text was encrypted: on an
// empty store rsa decrypt --managed fails before a pair is made.
TEST_F(ToolStandInStore, ManagedDecryptOnAnEmptyStoreMakesNoPair)
{
    dctest::write_file(path("c.hex"), std::string(128, 'A'));
    const Result r = run("rsa decrypt --managed " + q("c.hex"));
    EXPECT_EQ(r.status, 1);
    expect_one_error_line(r);
    EXPECT_NE(r.err.find("no stored key pair"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(dctest::names_in(path("store")).empty()) << "a pair was made";
}

// store show --format pem and der write a key only: texts that are not one
// refuse.
TEST_F(ToolStandInStore, ShowAsPemRefusesTextsThatAreNotAKey)
{
    genkey("pair.key", 512);
    const std::string mod = get("pair.key").substr(get("pair.key").find("mod = ") + 6, 128);
    for (const auto &[pub, modulus] : {std::pair{std::string("010001"), std::string("ABCD")},
                                       {"01" + mod, mod},
                                       {std::string("00"), mod}}) {
        put_entry(419, pub);
        put_entry(420, "");
        put_entry(421, modulus);
        for (const char *format : {"pem", "der"}) {
            const Result r = run(std::string("store show --format ") + format);
            EXPECT_EQ(r.status, 1) << modulus.size() << " " << pub.size() << " " << format;
            expect_one_error_line(r);
            EXPECT_NE(r.err.find("the stored texts are not an RSA public key"), std::string::npos)
                << r.err;
            EXPECT_EQ(r.out, "");
        }
    }
}

// A provisioned public key (the private exponent empty or a placeholder):
// the library keeps it and rsa_verify checks against it, so rsa verify gives
// rsa_verify's verdict and rsa pubkey shows it, without --force and without
// a write; what needs the private half says it is not there.
TEST_F(ToolStandInStore, ProvisionedPublicKeyIsVerifiedAndShown)
{
    genkey("pair.key", 512);
    dctest::write_file(path("data.bin"), "signed data");
    const Result s = shell(peer("rsa-sign " + q("pair.key") + " " + q("data.bin")));
    ASSERT_EQ(s.status, 0) << s.err;
    const std::string sig = s.out.substr(0, s.out.find('\n'));
    const std::string text = get("pair.key");
    const auto at = text.find("mod = ") + 6;
    const std::string mod = text.substr(at, text.find('\n', at) - at);
    for (const char *placeholder : {"", "01", "00"}) {
        put_entry(419, "010001");
        put_entry(420, placeholder);
        put_entry(421, mod);
        const Result v = run("rsa verify --file " + q("data.bin") + " --sig " + sig);
        EXPECT_EQ(v.status, 0) << placeholder << ": " << v.err;
        EXPECT_EQ(v.out, "signature valid\n");
        std::string bad = sig;
        bad[20] = bad[20] == '0' ? '1' : '0';
        const Result no = run("rsa verify --file " + q("data.bin") + " --sig " + bad);
        EXPECT_EQ(no.status, 1) << placeholder;
        const Result pub = run("rsa pubkey");
        EXPECT_EQ(pub.status, 0) << placeholder << ": " << pub.err;
        EXPECT_EQ(pub.out, "mod = " + mod + "\npub = 010001\n");
        const Result dec = run("rsa decrypt --managed " + q("data.bin"));
        EXPECT_EQ(dec.status, 1) << placeholder;
        expect_one_error_line(dec);
        EXPECT_NE(dec.err.find("the store holds a public key only"), std::string::npos) << dec.err;
        EXPECT_EQ(entry(419) + "/" + entry(420) + "/" + entry(421),
                  "010001/" + std::string(placeholder) + "/" + mod)
            << "the store changed";
    }
}

// An import over a stored pair whose store write fails at one call (the
// stand-in with one failing write): the entries it replaced get their
// earlier texts back, and the command fails; a write that fails after the
// pair is whole (the fourth) takes nothing of it.
struct FailedWriteCase {
    const char *name;
    int failing; // the write call that fails, counting from 1
    int status;
    bool new_pair; // the store then holds the imported pair, else the earlier one
};

const FailedWriteCase kFailedWrites[] = {
    {"PublicExponent", 1, 1, false},
    {"PrivateExponent", 2, 1, false},
    {"Modulus", 3, 1, false},
    {"AfterThePair", 4, 0, true},
};

class ToolImportFailedWrite : public ToolStandInStore,
                              public ::testing::WithParamInterface<FailedWriteCase> {
protected:
    std::string stored() const { return entry(419) + "/" + entry(420) + "/" + entry(421); }
};

TEST_P(ToolImportFailedWrite, LeavesOnePairWhole)
{
    const FailedWriteCase &c = GetParam();
    genkey("new.key", 512);
    ASSERT_EQ(run("store import --key-file " + q("new.key")).status, 0);
    const std::string imported = stored();
    store_pair(512);
    const std::string earlier = stored();
    ASSERT_NE(imported, earlier);
    const Result r = run("store import --force --key-file " + q("new.key"), "/dev/null",
                         "FAILING_STORE_WRITE=" + std::to_string(c.failing),
                         tool_command_with_libraries(DEVCRYPT_TOOL_FAILING_STORE_DIR));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(stored(), c.new_pair ? imported : earlier);
    if (c.status != 0) {
        expect_one_error_line(r);
        EXPECT_NE(r.err.find("cannot be written to the store: Input/output error"),
                  std::string::npos)
            << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolImportFailedWrite, ::testing::ValuesIn(kFailedWrites),
                         dctest::case_name);

// Another writer's texts land right after the import's three writes: the
// import fails and names what the store then holds, which it leaves.
struct OtherWriterCase {
    const char *name;
    bool whole; // the other writer writes its whole pair, else its private exponent
    const char *message;
};

const OtherWriterCase kOtherWriters[] = {
    {"WholePair", true, "another writer's texts replaced it: the stored pair is 512 bits"},
    {"PrivateExponent", false,
     "another writer's texts replaced it: the stored texts are not one key pair"},
};

class ToolImportOtherWriter : public ToolStandInStore,
                              public ::testing::WithParamInterface<OtherWriterCase> {};

TEST_P(ToolImportOtherWriter, ImportFailsNamingWhatTheStoreHolds)
{
    const OtherWriterCase &c = GetParam();
    genkey("new.key", 512);
    genkey("other.key", 512);
    const std::string other = get("other.key");
    std::string items = "420=" + line_of(other, "pri");
    if (c.whole) {
        items = "419=" + line_of(other, "pub") + "," + items + ",421=" + line_of(other, "mod");
    }
    const Result r =
        run("store import --key-file " + q("new.key"), "/dev/null", "FAILING_STORE_OTHER=" + items,
            tool_command_with_libraries(DEVCRYPT_TOOL_FAILING_STORE_DIR));
    EXPECT_EQ(r.status, 1) << r.err;
    expect_one_error_line(r);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(entry(420), line_of(other, "pri"));
    const std::string made = get("new.key");
    EXPECT_EQ(entry(421), c.whole ? line_of(other, "mod") : line_of(made, "mod"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolImportOtherWriter, ::testing::ValuesIn(kOtherWriters),
                         dctest::case_name);

} // namespace
