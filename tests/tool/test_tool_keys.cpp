// SPDX-License-Identifier: Apache-2.0

// RSA keys in the forms openssl and Python's cryptography use: PEM and DER of
// PKCS #1 and PKCS #8 private keys and of SubjectPublicKeyInfo and PKCS #1
// public keys read by content, rsa genkey / rsa pubkey / store show writing
// PEM and DER, and store import.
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
#include <vector>

#include <string>

namespace {

using namespace tooltest;

// A 1024-bit key made by openssl, in every form, and a message encrypted to
// it and signed with it by openssl.
class ToolKeyForms : public ToolTest {
protected:
    // Derives every other key file from k8.pem, so the one ciphertext c.hex and the one signature
    // s.bin fit whichever form a test picks. It runs anew for each test and each parameter, so no
    // two cases share a key. A failed ASSERT here keeps the test body from running.
    void SetUp() override
    {
        ASSERT_EQ(openssl("genrsa -out " + q("k8.pem") + " 1024"), 0);
        for (const std::string &conv :
             {"pkey -in " + q("k8.pem") + " -traditional -out " + q("k1.pem"),
              "pkey -in " + q("k8.pem") + " -outform DER -out " + q("k8.der"),
              "rsa -in " + q("k8.pem") + " -traditional -outform DER -out " + q("k1.der"),
              "pkey -in " + q("k8.pem") + " -pubout -out " + q("spki.pem"),
              "pkey -in " + q("k8.pem") + " -pubout -outform DER -out " + q("spki.der"),
              "rsa -in " + q("k8.pem") + " -RSAPublicKey_out -out " + q("p1.pem"),
              "rsa -in " + q("k8.pem") + " -RSAPublicKey_out -outform DER -out " + q("p1.der")}) {
            ASSERT_EQ(openssl(conv), 0) << conv;
        }
        put("m.txt", dctest::bytes_of("from a peer that has openssl"));
        // Only the public half is used, so a test that decrypts the result must have read the
        // private numbers from its own key file. The padding is spelled out to match what rsa
        // decrypt expects without a mode option.
        ASSERT_EQ(openssl("pkeyutl -encrypt -pubin -inkey " + q("spki.pem") +
                          " -pkeyopt rsa_padding_mode:pkcs1 -in " + q("m.txt") + " -out " +
                          q("c.bin")),
                  0);
        // The command is given ciphertext as hex text. xxd -p writes 30 bytes a line, so the 128
        // bytes become five lines and the command has to read across the line breaks.
        ASSERT_EQ(shell("xxd -p " + q("c.bin") + " >" + q("c.hex")).status, 0);
        // The signature stays in raw bytes, and rsa verify is given it that way through
        // --sig-file.
        ASSERT_EQ(
            openssl("dgst -sha256 -sign " + q("k8.pem") + " -out " + q("s.bin") + " " + q("m.txt")),
            0);
    }
    int openssl(const std::string &args) const { return shell("openssl " + args).status; }
};

// One key file to try. It is a bare name because the parameters are built before a fixture exists
// that could turn it into a path; the test applies q() to it.
struct FormCase {
    const char *name;
    const char *file;
};

using dctest::PrintTo;

// Taking the parameter through WithParamInterface lets the suite keep the key files of
// ToolKeyForms, which a base of TestWithParam would rule out by bringing in a second Test base.
class ToolPrivateForms : public ToolKeyForms, public ::testing::WithParamInterface<FormCase> {};

// Checks the private key in both directions: it opens what openssl encrypted, and openssl accepts
// what it signed.
TEST_P(ToolPrivateForms, DecryptAndSignForOpenssl)
{
    const std::string key = q(GetParam().file);
    const Result dec = run("rsa decrypt " + q("c.hex") + " --key-file " + key);
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.out, get("m.txt"));
    // An ordinary if keeps the signing steps compiled in every build; a build without signing
    // still checks the decryption.
    if (DEVCRYPT_TOOL_HAS_SIGN != 0) {
        const Result sig =
            run("rsa sign --file " + q("m.txt") + " --key-file " + key + " -o " + q("sig.hex"));
        ASSERT_EQ(sig.status, 0) << sig.err;
        // rsa sign writes hex while openssl reads a binary signature, so the text is turned back
        // into bytes first.
        ASSERT_EQ(shell("xxd -r -p " + q("sig.hex") + " >" + q("sig.bin")).status, 0);
        // The check uses spki.pem, not the file under test, so a key misread by the command cannot
        // confirm its own signature.
        const Result v = shell("openssl dgst -sha256 -verify " + q("spki.pem") + " -signature " +
                               q("sig.bin") + " " + q("m.txt"));
        EXPECT_EQ(v.status, 0) << v.out << v.err;
    }
}

// The two DER files share a suffix and carry no PEM label, so only their inner structure tells
// PKCS #8 from PKCS #1.
INSTANTIATE_TEST_SUITE_P(Forms, ToolPrivateForms,
                         ::testing::Values(FormCase{"Pkcs8Pem", "k8.pem"},
                                           FormCase{"Pkcs1Pem", "k1.pem"},
                                           FormCase{"Pkcs8Der", "k8.der"},
                                           FormCase{"Pkcs1Der", "k1.der"}),
                         dctest::case_name);

class ToolPublicForms : public ToolKeyForms, public ::testing::WithParamInterface<FormCase> {};

// Public forms must encrypt and verify, and must be turned down for decryption with a message that
// names the cause.
TEST_P(ToolPublicForms, EncryptAndVerifyForOpenssl)
{
    const std::string key = q(GetParam().file);
    const Result enc =
        run("rsa encrypt " + q("m.txt") + " --key-file " + key + " -o " + q("t.hex"));
    ASSERT_EQ(enc.status, 0) << enc.err;
    ASSERT_EQ(shell("xxd -r -p " + q("t.hex") + " >" + q("t.bin")).status, 0);
    // No padding option is given: pkeyutl uses PKCS #1 v1.5 for RSA by default, which has to agree
    // with the default mode of rsa encrypt.
    const Result dec =
        shell("openssl pkeyutl -decrypt -inkey " + q("k8.pem") + " -in " + q("t.bin"));
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.out, get("m.txt"));
    const Result v =
        run("rsa verify --file " + q("m.txt") + " --sig-file " + q("s.bin") + " --key-file " + key);
    EXPECT_EQ(v.status, 0) << v.err;
    // c.hex is a good ciphertext for this very key, so status 2 can only come from the missing
    // private half and not from data that fails to decrypt.
    const Result priv = run("rsa decrypt " + q("c.hex") + " --key-file " + key);
    EXPECT_EQ(priv.status, 2);
    expect_one_error_line(priv);
    EXPECT_NE(priv.err.find("a public key"), std::string::npos) << priv.err;
}

INSTANTIATE_TEST_SUITE_P(Forms, ToolPublicForms,
                         ::testing::Values(FormCase{"SpkiPem", "spki.pem"},
                                           FormCase{"SpkiDer", "spki.der"},
                                           FormCase{"Pkcs1Pem", "p1.pem"},
                                           FormCase{"Pkcs1Der", "p1.der"}),
                         dctest::case_name);

// A private key file whose numbers do not belong together (one byte of the
// modulus or of the private exponent changed) is a damaged key file, named
// as such, not a wrong key for the ciphertext.
TEST_F(ToolKeyForms, DamagedPrivateKeysAreRefusedAsSuch)
{
    // Offsets in the PKCS #1 DER of a 1024-bit key: the modulus starts at
    // byte 11, the private exponent at about byte 147.
    for (const int offset : {75, 207}) {
        // The modulus fills bytes 11 to 138, so byte 75 is its 65th of 128, and byte 207 lies
        // about 60 bytes into the private exponent. Both are well inside a number, so the DER tags
        // and lengths stay valid and the file still parses: only a check of the numbers against
        // each other can find the damage.
        const std::string bad = "bad" + std::to_string(offset) + ".der";
        // The exclusive-or flips one bit and so changes the byte whatever it was; a fixed value
        // written there could equal the old one and leave the key whole.
        ASSERT_EQ(shell("python3 -c \"import sys; b = bytearray(open(sys.argv[1], 'rb').read()); "
                        "b[int(sys.argv[3])] ^= 0x10; open(sys.argv[2], 'wb').write(b)\" " +
                        q("k1.der") + " " + q(bad) + " " + std::to_string(offset))
                      .status,
                  0);
        const Result r = run("rsa decrypt " + q("c.hex") + " --key-file " + q(bad));
        EXPECT_EQ(r.status, 2) << bad << ": " << r.err;
        expect_one_error_line(r);
        // The message has to name the file, which separates this case from a good key used on the
        // wrong ciphertext.
        EXPECT_NE(r.err.find(bad + ": a damaged private key"), std::string::npos) << r.err;
    }
}

TEST_F(ToolKeyForms, EncryptedAndForeignKeysAreRefused)
{
    ASSERT_EQ(openssl("pkey -in " + q("k8.pem") + " -aes128 -passout pass:x -out " + q("enc8.pem")),
              0);
    // The two encrypted forms are marked differently. PKCS #8 has a PEM label of its own for
    // encryption, while the traditional form keeps the label of a clear key and announces the
    // encryption in header lines below it, so recognising the label alone would miss this one.
    ASSERT_EQ(openssl("pkey -in " + q("k8.pem") + " -traditional -aes128 -passout pass:x -out " +
                      q("enc1.pem")),
              0);
    for (const char *file : {"enc8.pem", "enc1.pem"}) {
        const Result r = run("rsa decrypt " + q("c.hex") + " --key-file " + q(file));
        EXPECT_EQ(r.status, 2) << file;
        expect_one_error_line(r);
        EXPECT_NE(r.err.find("an encrypted PEM key; decrypt it first (openssl pkey"),
                  std::string::npos)
            << r.err;
    }
    // genpkey writes the EC key under the same PRIVATE KEY label as an RSA key in PKCS #8, so the
    // refusal has to come from the algorithm named inside the block.
    ASSERT_EQ(openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + q("ec.pem")),
              0);
    const Result ec = run("rsa encrypt " + q("m.txt") + " --key-file " + q("ec.pem"));
    EXPECT_EQ(ec.status, 2);
    expect_one_error_line(ec);
    EXPECT_NE(ec.err.find("ec.pem: not an RSA key"), std::string::npos) << ec.err;
}

// One command that writes a key, with the openssl call that must accept the result. Both rows and
// test rely on the names, as the prefix Genkey decides which key decrypts later.
struct WrittenCase {
    const char *name;
    const char *command; // -o and the file follow
    const char *check;   // openssl arguments, %F the file
};

// The genkey rows use -check, which tests that the private key's numbers fit together; the pubkey
// rows have only a public half to load. Each check needs one %F, as the test replaces the first it
// finds and std::string::replace throws when there is none.
const WrittenCase kWritten[] = {
    {"GenkeyPem", "rsa genkey --bits 1024 --format pem", "pkey -check -noout -in %F"},
    {"GenkeyDer", "rsa genkey --bits 1024 --format der", "pkey -check -noout -inform DER -in %F"},
    {"PubkeyPem", "rsa pubkey --format pem", "pkey -pubin -noout -in %F"},
    {"PubkeyDer", "rsa pubkey --format der", "pkey -pubin -noout -inform DER -in %F"},
};

class ToolWrittenForms : public ToolTest, public ::testing::WithParamInterface<WrittenCase> {};

// What the command writes, openssl accepts, and the command reads back.
TEST_P(ToolWrittenForms, OpensslAcceptsThem)
{
    const WrittenCase &c = GetParam();
    // The output is called key in all four cases, with no suffix, so reading it back below depends
    // on its content alone.
    const Result w = run(std::string(c.command) + " -o " + q("key"));
    ASSERT_EQ(w.status, 0) << w.err;
    std::string check = c.check;
    check.replace(check.find("%F"), 2, q("key"));
    const Result r = shell("openssl " + check);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    put("m.txt", dctest::bytes_of("round trip"));
    const Result enc =
        run("rsa encrypt " + q("m.txt") + " --key-file " + q("key") + " -o " + q("c.hex"));
    ASSERT_EQ(enc.status, 0) << enc.err;
    // A genkey file holds the private half and can decrypt by itself. A pubkey file cannot, so
    // those rows decrypt with the managed pair, which works only if the pair behind the written
    // public key was kept in the store between the separate runs.
    const std::string decrypt_key = std::string(c.name).starts_with("Genkey")
                                        ? " --key-file " + q("key")
                                        : std::string(" --managed");
    const Result dec = run("rsa decrypt " + q("c.hex") + decrypt_key);
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.out, "round trip");
}

INSTANTIATE_TEST_SUITE_P(Forms, ToolWrittenForms, ::testing::ValuesIn(kWritten), dctest::case_name);

// The managed pair's public key as PEM, for a peer: Python's cryptography
// loads it and encrypts with it what the device's http_rsa_decrypt opens.
TEST_F(ToolTest, ManagedPublicPemForPython)
{
    const Result pem = run("rsa pubkey --format pem -o " + q("device.pem"));
    ASSERT_EQ(pem.status, 0) << pem.err;
    // rfind with position 0 looks only at the start, so a result of 0 means the text begins with
    // this label. It is the label of SubjectPublicKeyInfo; a PKCS #1 public key would say RSA
    // PUBLIC KEY.
    EXPECT_EQ(get("device.pem").rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0U) << get("device.pem");
    // Showing the store must give the same bytes as the earlier rsa pubkey, so neither the format
    // nor the pair may have changed in between.
    EXPECT_EQ(run("store show --format pem").out, get("device.pem"));
    // The script sits in single quotes for the shell, hence the double quotes for the Python
    // strings. It prints the ciphertext as hex, which is saved as it comes and given to rsa
    // decrypt.
    const Result enc =
        shell(std::string(kPython) +
              " -c 'import sys; from cryptography.hazmat.primitives import serialization; "
              "from cryptography.hazmat.primitives.asymmetric import padding; "
              "k = serialization.load_pem_public_key(open(sys.argv[1], \"rb\").read()); "
              "print(k.encrypt(b\"to the device\", padding.PKCS1v15()).hex())' " +
              q("device.pem"));
    ASSERT_EQ(enc.status, 0) << enc.err;
    dctest::write_file(path("c.hex"), enc.out);
    const Result dec = run("rsa decrypt --managed " + q("c.hex"));
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.out, "to the device");
}

// Inherits the key files for their 1024-bit pair, which store import turns down without --force;
// the tests make their own 512-bit pairs to be accepted.
class ToolStoreImport : public ToolKeyForms {};

// The steps build on one another: refusals on an empty store, a first import, a refused
// replacement, decryption with what was stored, and last a forced replacement. Moving one changes
// what the later ones find in the store.
TEST_F(ToolStoreImport, WritesAPairThroughTheLibraryAndRefusesToReplaceIt)
{
    ASSERT_EQ(openssl("genrsa -out " + q("d.pem") + " 512"), 0);
    ASSERT_EQ(openssl("genrsa -out " + q("other.pem") + " 512"), 0);
    // This comes while the store is still empty, so the size is the only ground for refusal; after
    // an import the pair already held would be another.
    const Result refused_size = run("store import --key-file " + q("k8.pem"));
    EXPECT_EQ(refused_size.status, 1);
    expect_one_error_line(refused_size);
    EXPECT_NE(refused_size.err.find("a 1024-bit pair: the device's managed pair is 512 bits, and "
                                    "its next 512-bit refresh replaces"),
              std::string::npos)
        << refused_size.err;
    const Result pub = run("store import --key-file " + q("spki.pem"));
    EXPECT_EQ(pub.status, 2);
    EXPECT_NE(pub.err.find("a public key"), std::string::npos) << pub.err;
    // Neither refusal above may have left anything behind.
    EXPECT_NE(run("store show").out.find("# mod: empty"), std::string::npos);

    const Result ok = run("store import --key-file " + q("d.pem"));
    ASSERT_EQ(ok.status, 0) << ok.err;
    // The stored public key is openssl's, to the byte.
    const Result mine =
        shell(tool_command() + " --store " + q("store") + " store show --format der | sha256sum");
    const Result theirs = shell("openssl pkey -in " + q("d.pem") +
                                " -pubout -outform DER | "
                                "sha256sum");
    // DER has one encoding for a given key, so equal digests mean equal numbers in the same
    // structure. A stray leading zero in a stored text that reached the output would change the
    // digest.
    EXPECT_EQ(mine.out, theirs.out);

    // This text serves twice: it shows that the refused import changed nothing, and it is later
    // written to shown.key to be read as a key file.
    const std::string before = run("store show --reveal").out;
    const Result again = run("store import --key-file " + q("other.pem"));
    EXPECT_EQ(again.status, 1);
    expect_one_error_line(again);
    EXPECT_NE(again.err.find("the store holds a 512-bit pair; --force replaces it"),
              std::string::npos)
        << again.err;
    EXPECT_EQ(run("store show --reveal").out, before);

    // store show's key file reads back, and decrypts what openssl made for
    // the pair.
    dctest::write_file(path("shown.key"), before);
    // A 512-bit key with this padding takes at most 64 - 11 = 53 bytes, and the 28 bytes of m.txt
    // fit. A longer message in SetUp could break this step while the 1024-bit tests still pass.
    ASSERT_EQ(openssl("pkeyutl -encrypt -inkey " + q("d.pem") + " -pkeyopt " +
                      "rsa_padding_mode:pkcs1 -in " + q("m.txt") + " -out " + q("d.bin")),
              0);
    ASSERT_EQ(shell("xxd -p " + q("d.bin") + " >" + q("d.hex")).status, 0);
    // The same ciphertext is opened from the revealed text and from the store itself, so the two
    // are shown to hold the same private key.
    for (const std::string &key : {" --key-file " + q("shown.key"), std::string(" --managed")}) {
        const Result dec = run("rsa decrypt " + q("d.hex") + key);
        EXPECT_EQ(dec.status, 0) << key << ": " << dec.err;
        EXPECT_EQ(dec.out, get("m.txt")) << key;
    }

    // The forced pair is k8's. Its private exponent as Python's cryptography
    // reads it, in upper-case hex of whole bytes: about one openssl key in 150
    // has a zero top byte there, and then a text of fewer than 256 digits.
    const std::string exponent =
        "import sys; from cryptography.hazmat.primitives import serialization; "
        "k = serialization.load_pem_private_key(open(sys.argv[1], \"rb\").read(), None); "
        "h = \"%X\" % k.private_numbers().d; print(\"0\" * (len(h) % 2) + h)";
    const Result d = shell(std::string(kPython) + " -c '" + exponent + "' " + q("k8.pem"));
    ASSERT_EQ(d.status, 0) << d.err;
    // The cut removes the newline that print adds. An exponent of 255 digits gets one zero in
    // front and counts as 256; one of 254 digits is already whole bytes and stays at 254, so the
    // expected length is taken from this text and not fixed.
    const std::string pri = d.out.substr(0, d.out.find('\n'));
    // The file refused at the start for its size is now accepted although a pair is held: --force
    // lifts both refusals.
    const Result forced = run("store import --key-file " + q("k8.pem") + " --force");
    ASSERT_EQ(forced.status, 0) << forced.err;
    const std::string shown = run("store show").out;
    EXPECT_NE(shown.find("# pri: hidden, " + std::to_string(pri.size()) + " hex digits"),
              std::string::npos)
        << shown;
    const std::string revealed = run("store show --reveal").out;
    // The line breaks on both sides make this match the whole value, so additional leading zeros
    // or a cut text would fail.
    EXPECT_NE(revealed.find("\npri = " + pri + "\n"), std::string::npos) << revealed;
}

} // namespace

namespace {

// The texts of a key file made by rsa genkey.
std::string line_of(const std::string &key_file, const std::string &name)
{
    // Skips the name and the three characters of the separator: for mod at offset 0 the value
    // starts at 6. The name must be in the text. A last line without a newline is still read to
    // its end, as substr limits the count.
    const auto at = key_file.find(name + " = ") + name.size() + 3;
    return key_file.substr(at, key_file.find('\n', at) - at);
}

// A private exponent that does not belong to the modulus and public exponent
// is refused whatever its length, and nothing is written.
TEST_F(ToolStoreImport, RefusesTextsThatAreNotOnePair)
{
    genkey("a.key", 512);
    genkey("b.key", 512);
    const std::string a = get("a.key");
    const std::string b = get("b.key");
    // This half is right and stays the same, so the private exponent is the only thing that can
    // cause a refusal.
    const std::string half = "mod = " + line_of(a, "mod") + "\npub = 010001\n";
    for (const std::string &pri :
         {line_of(b, "pri"), std::string("03"), line_of(a, "pri") + "00", std::string(200, 'F')}) {
        // The values differ in kind: another key's exponent, a tiny one, the true one times 256
        // with two more digits, and 200 digits, which exceeds the 128-digit modulus. A check of
        // length alone would let the first through.
        dctest::write_file(path("mixed.key"), half + "pri = " + pri + "\n");
        const Result r = run("store import --key-file " + q("mixed.key"));
        EXPECT_EQ(r.status, 2) << pri.size() << " digits: " << r.err;
        expect_one_error_line(r);
        EXPECT_NE(r.err.find("mixed.key: the private exponent does not belong to the modulus and "
                             "public exponent"),
                  std::string::npos)
            << r.err;
        // Looking for the first 16 digits also finds an exponent that a message quotes only in
        // part.
        EXPECT_EQ(r.err.find(pri.substr(0, 16)), std::string::npos) << "exponent echoed";
        // Nothing else in this test writes to the store, so the entry for the private exponent
        // must be absent after every refusal.
        EXPECT_FALSE(std::filesystem::exists(path("store/420"))) << "the store was written";
    }
}

// The public half alone, for rsa_verify: written with "" as the private
// exponent, from a public or a private key file.
TEST_F(ToolStoreImport, PublicHalfAloneOnRequest)
{
    ASSERT_EQ(openssl("genrsa -out " + q("d.pem") + " 512"), 0);
    ASSERT_EQ(openssl("pkey -in " + q("d.pem") + " -pubout -out " + q("d.pub")), 0);
    // Without the option a public key file is refused, and the message has to name the option that
    // would accept it.
    const Result refused = run("store import --key-file " + q("d.pub"));
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("--public-only"), std::string::npos) << refused.err;
    // Both files must leave the same store. For d.pem this shows that the private exponent in the
    // file is left out, and as it comes second it also replaces what d.pub wrote.
    for (const char *file : {"d.pub", "d.pem"}) {
        const Result r = run("store import --public-only --force --key-file " + q(file));
        ASSERT_EQ(r.status, 0) << file << ": " << r.err;
        EXPECT_EQ(get("store/420"), "") << file;
        EXPECT_EQ(get("store/419"), "010001") << file;
        const Result shown = run("store show --format der");
        const Result theirs = shell("openssl pkey -pubin -in " + q("d.pub") + " -outform DER");
        EXPECT_EQ(shown.out, theirs.out) << file;
    }
    ASSERT_EQ(
        openssl("dgst -sha256 -sign " + q("d.pem") + " -out " + q("d.sig") + " " + q("m.txt")), 0);
    // No key file is named, so the key comes from the store, where only the public half is
    // present.
    const Result v = run("rsa verify --file " + q("m.txt") + " --sig-file " + q("d.sig"));
    EXPECT_EQ(v.status, 0) << v.err;
    // An empty private exponent looks like an incomplete pair; verifying must not take it as a
    // reason to make a new one, which would lose the imported public key.
    EXPECT_EQ(get("store/420"), "") << "verify wrote a pair";
}

// openssl pkcs12 -nodes writes "Bag Attributes" before the PEM block;
// openssl reads such a file, and so does the command.
TEST_F(ToolKeyForms, TextBeforeThePemBlockIsSkipped)
{
    dctest::write_file(path("bag.pem"), "Bag Attributes\n    localKeyID: 01 02 03\n"
                                        "Key Attributes: <No Attributes>\n" +
                                            get("k8.pem"));
    // This leading line contains an equals sign with spaces, much like the mod = lines of the
    // command's own key files, and yet the content has to be taken as PEM.
    dctest::write_file(path("bagpub.pem"), "subject=CN = peer\n" + get("spki.pem"));
    const Result dec = run("rsa decrypt " + q("c.hex") + " --key-file " + q("bag.pem"));
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.out, get("m.txt"));
    // Only the status is checked: the padding is random, so the ciphertext differs on each run and
    // has no fixed text to compare with.
    const Result enc = run("rsa encrypt " + q("m.txt") + " --key-file " + q("bagpub.pem"));
    EXPECT_EQ(enc.status, 0) << enc.err;
}

// A certificate holds a public key: the message says how to take it out.
TEST_F(ToolKeyForms, CertificateGetsAHint)
{
    ASSERT_EQ(openssl("req -new -x509 -key " + q("k8.pem") + " -subj /CN=peer -days 2 -out " +
                      q("cert.pem")),
              0);
    const Result r = run("rsa encrypt " + q("m.txt") + " --key-file " + q("cert.pem"));
    EXPECT_EQ(r.status, 2);
    expect_one_error_line(r);
    // The text sought stops before the file's path, which depends on where the test runs.
    EXPECT_NE(r.err.find("cert.pem: a certificate; take its public key with openssl x509 "
                         "-pubkey -noout -in "),
              std::string::npos)
        << r.err;
}

} // namespace
