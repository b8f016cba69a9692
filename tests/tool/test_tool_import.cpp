// SPDX-License-Identifier: Apache-2.0

// store import writes a pair in the form the library keeps: what it imports
// without --force, the library's refresh of the managed pair keeps as it is
// and hands out.
#include "tool_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <ostream>
#include <string>
#include <sys/stat.h>

namespace {

using namespace tooltest;

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

struct Texts {
    std::string mod;
    std::string pub;
    std::string pri;
};

struct FormCase {
    const char *name;
    std::function<Texts(const Texts &)> written; // the key file's texts
};

const FormCase kForms[] = {
    {"LeadingZeroByte",
     [](const Texts &t) {
         return Texts{"00" + t.mod, t.pub, t.pri};
     }},
    {"LeadingZeroDigits",
     [](const Texts &t) {
         return Texts{"000" + t.mod, "0" + t.pub, "00000" + t.pri};
     }},
    {"LowerCase",
     [](const Texts &t) {
         return Texts{lower(t.mod), t.pub, lower(t.pri)};
     }},
    {"OddPublicExponent",
     [](const Texts &t) {
         return Texts{t.mod, "10001", t.pri};
     }},
};

using dctest::PrintTo;

class ToolImportForms : public ToolTest, public ::testing::WithParamInterface<FormCase> {
protected:
    std::string entries() const
    {
        return get("store/419") + "/" + get("store/420") + "/" + get("store/421");
    }
};

TEST_P(ToolImportForms, WhatIsImportedIsKept)
{
    genkey("k.key", 512);
    const std::string key = get("k.key");
    // rsa genkey's texts are the library's own form.
    const Texts made{line_of(key, "mod"), line_of(key, "pub"), line_of(key, "pri")};
    const Texts given = GetParam().written(made);
    dctest::write_file(path("given.key"), "mod = " + given.mod + "\npub = " + given.pub +
                                              "\npri = " + given.pri + "\n");
    const Result imp = run("store import --key-file " + q("given.key"));
    ASSERT_EQ(imp.status, 0) << imp.err;
    const std::string stored = made.pub + "/" + made.pri + "/" + made.mod;
    EXPECT_EQ(entries(), stored);

    // The library's refresh in the command's processes keeps the pair and
    // hands it out: rsa pubkey, and encryption to it that its key file
    // decrypts.
    const Result pub = run("rsa pubkey");
    ASSERT_EQ(pub.status, 0) << pub.err;
    EXPECT_EQ(pub.out, "mod = " + made.mod + "\npub = " + made.pub + "\n");
    put("m.txt", dctest::bytes_of("kept"));
    const Result enc = run("rsa encrypt --managed " + q("m.txt") + " -o " + q("c.hex"));
    ASSERT_EQ(enc.status, 0) << enc.err;
    const Result dec = run("rsa decrypt " + q("c.hex") + " --key-file " + q("k.key"));
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.out, "kept");
    EXPECT_EQ(entries(), stored) << "the refresh replaced the imported pair";
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolImportForms, ::testing::ValuesIn(kForms), dctest::case_name);

// A pair below 512 bits: the library keeps it, and cannot decrypt with it.
TEST_F(ToolTest, ImportOfAPairBelow512BitsSaysItCannotDecrypt)
{
    // A 504-bit key made here: openssl and Python's cryptography make none
    // so small.
    const std::string make =
        "import random\n"
        "def prime(b):\n"
        "    while True:\n"
        "        n = random.getrandbits(b) | (3 << (b - 2)) | 1\n"
        "        if all(pow(a, n - 1, n) == 1 for a in (2, 3, 5, 7, 11, 13, 17, 19, 23)):\n"
        "            return n\n"
        "while True:\n"
        "    p, q = prime(252), prime(252)\n"
        "    phi = (p - 1) * (q - 1)\n"
        "    if p != q and (p * q).bit_length() == 504 and phi % 65537 != 0:\n"
        "        break\n"
        "print('mod = %X\\npub = 010001\\npri = %X' % (p * q, pow(65537, -1, phi)))\n";
    dctest::write_file(path("make.py"), make);
    const Result k = shell(std::string(kPython) + " " + q("make.py") + " >" + q("small.key"));
    ASSERT_EQ(k.status, 0) << k.err;
    const Result r = run("store import --key-file " + q("small.key"));
    EXPECT_EQ(r.status, 1) << r.err;
    expect_one_error_line(r);
    EXPECT_NE(r.err.find("a 504-bit pair: the library decrypts only with pairs of 512 bits or "
                         "more (--force stores it all the same)"),
              std::string::npos)
        << r.err;
    struct stat st {};
    EXPECT_NE(::lstat(path("store/421").c_str(), &st), 0) << "the store was written";

    // Stored all the same, the library keeps it: the managed commands and
    // rsa pubkey refuse it with the reason, and rsa pubkey --force replaces
    // it.
    ASSERT_EQ(run("store import --force --key-file " + q("small.key")).status, 0);
    const std::string small = get("store/421");
    EXPECT_EQ(small.size(), 126U);
    put("m.txt", dctest::bytes_of("never to be read"));
    for (const std::string &args :
         {"rsa encrypt --managed " + q("m.txt"), std::string("rsa pubkey")}) {
        const Result m = run(args);
        EXPECT_EQ(m.status, 1) << args << ": " << m.err;
        expect_one_error_line(m);
        EXPECT_NE(m.err.find("the stored pair is 504 bits; the library decrypts only with pairs "
                             "of 512 bits or more"),
                  std::string::npos)
            << m.err;
        EXPECT_EQ(m.out, "");
        EXPECT_EQ(get("store/421"), small);
    }
    const Result forced = run("rsa pubkey --force");
    ASSERT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(get("store/421").size(), 128U);
    EXPECT_EQ(forced.out, "mod = " + get("store/421") + "\npub = 010001\n");
}

} // namespace
