// SPDX-License-Identifier: Apache-2.0

// The rule that judges the store's three texts of the managed pair, as the
// library and the command share it: stored texts of each kind, the round
// trip's result kept between calls, and keys of other sizes.
#include "internal/pair_rule.h"
#include "key_pairs.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

namespace {

using dctest::KeyPair;
using dctest::pair_below_fallback_private;
using dctest::PrintTo;
using devcrypt::decide_pair;
using devcrypt::judge_stored;
using devcrypt::PairDecision;
using devcrypt::PairView;
using devcrypt::round_trip;
using devcrypt::RoundTrip;
using devcrypt::StoredKind;

const char *kind_name(StoredKind kind)
{
    switch (kind) {
    case StoredKind::NoPair:
        return "NoPair";
    case StoredKind::KeyPair:
        return "KeyPair";
    case StoredKind::PublicKey:
        return "PublicKey";
    case StoredKind::Other:
        return "Other";
    case StoredKind::Unchecked:
        return "Unchecked";
    }
    return "?";
}

PairView view(const KeyPair &texts)
{
    return {texts.pub.c_str(), texts.pri.c_str(), texts.mod.c_str()};
}

// Two 512-bit pairs and one of 1024 bits, made once per process.
const KeyPair &pair_a()
{
    static const KeyPair a = dctest::generate_pair(512);
    return a;
}
const KeyPair &pair_b()
{
    static const KeyPair b = dctest::generate_pair(512);
    return b;
}
const KeyPair &pair_1024()
{
    static const KeyPair k = dctest::generate_pair(1024);
    return k;
}

std::string lower(std::string text)
{
    std::ranges::transform(text, text.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

struct KindCase {
    const char *name;
    KeyPair (*texts)();
    StoredKind kind;
};

class PairRule : public ::testing::TestWithParam<KindCase> {};

TEST_P(PairRule, JudgesTheStoredTexts)
{
    const KeyPair texts = GetParam().texts();
    EXPECT_STREQ(kind_name(judge_stored(view(texts))), kind_name(GetParam().kind));
    // The same with a memo that starts empty, and again with what it kept.
    RoundTrip memo = RoundTrip::NotRun;
    EXPECT_STREQ(kind_name(judge_stored(view(texts), &memo)), kind_name(GetParam().kind));
    EXPECT_STREQ(kind_name(judge_stored(view(texts), &memo)), kind_name(GetParam().kind));
}

// The private exponent of pair A with only its first n significant digits.
KeyPair a_with_private_digits(std::size_t n)
{
    KeyPair t = pair_a();
    t.pri = t.pri.substr(t.pri.find_first_not_of('0'), n);
    return t;
}

KeyPair a_with_private(std::string pri)
{
    const KeyPair &a = pair_a();
    return {a.mod, a.pub, std::move(pri)};
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PairRule,
    ::testing::Values(
        // No pair: what an empty store reads, a short modulus, and texts
        // that could be one key but are of two.
        KindCase{"EmptyEntries",
                 [] {
                     return KeyPair{"", "", ""};
                 },
                 StoredKind::NoPair},
        KindCase{"ModulusOfOneCharacter",
                 [] {
                     return KeyPair{"A", pair_a().pub, pair_a().pri};
                 },
                 StoredKind::NoPair},
        KindCase{"PrivateExponentOfAnotherPair",
                 [] {
                     return KeyPair{pair_a().mod, pair_a().pub, pair_b().pri};
                 },
                 StoredKind::NoPair},
        KindCase{"ModulusOfAnotherPair",
                 [] {
                     return KeyPair{pair_b().mod, pair_a().pub, pair_a().pri};
                 },
                 StoredKind::NoPair},
        KindCase{"AnotherPublicExponent",
                 [] {
                     return KeyPair{pair_a().mod, "03", pair_a().pri};
                 },
                 StoredKind::NoPair},
        // One more significant digit than half the modulus's: put to the
        // round trip, which a cut private exponent fails.
        KindCase{"PrivateExponentOf65Digits", [] { return a_with_private_digits(65); },
                 StoredKind::NoPair},
        // A private exponent of more significant digits than half the
        // modulus's is put to the round trip even when it is not below the
        // modulus: the fallback pair's over another pair's modulus (a
        // fallback write mixed with another writer's), the modulus itself.
        KindCase{"FallbackPrivateExponentOverAModulusBelowIt",
                 [] {
                     const KeyPair &low = pair_below_fallback_private();
                     return KeyPair{low.mod, low.pub, l_pri};
                 },
                 StoredKind::NoPair},
        KindCase{"PrivateExponentIsTheModulus", [] { return a_with_private(pair_a().mod); },
                 StoredKind::NoPair},
        KindCase{"PrivateExponentOf128DigitsF",
                 [] { return a_with_private(std::string(128, 'F')); }, StoredKind::NoPair},
        KindCase{"PrivateExponentLongerThanTheModulus",
                 [] { return a_with_private("1" + pair_a().pri); }, StoredKind::NoPair},
        // Key pairs.
        KindCase{"GeneratedPair", [] { return pair_a(); }, StoredKind::KeyPair},
        KindCase{"FallbackPair", [] { return dctest::fallback_pair(); }, StoredKind::KeyPair},
        KindCase{"LowerCaseDigits",
                 [] {
                     const KeyPair &a = pair_a();
                     return KeyPair{lower(a.mod), a.pub, lower(a.pri)};
                 },
                 StoredKind::KeyPair},
        // A provisioned public key: the private exponent cannot be a
        // generated key's, so it is not put to the round trip.
        KindCase{"PrivateExponentEmpty", [] { return a_with_private(""); }, StoredKind::PublicKey},
        KindCase{"PrivateExponent0", [] { return a_with_private("0"); }, StoredKind::PublicKey},
        KindCase{"PrivateExponent00", [] { return a_with_private("00"); }, StoredKind::PublicKey},
        KindCase{"PrivateExponent01", [] { return a_with_private("01"); }, StoredKind::PublicKey},
        KindCase{"PrivateExponent1", [] { return a_with_private("1"); }, StoredKind::PublicKey},
        KindCase{"PrivateExponentOf64Digits", [] { return a_with_private_digits(64); },
                 StoredKind::PublicKey},
        KindCase{"PrivateExponentOf64DigitsLedByZeros",
                 [] {
                     KeyPair t = a_with_private_digits(64);
                     t.pri = std::string(4, '0').append(t.pri);
                     return t;
                 },
                 StoredKind::PublicKey},
        KindCase{"PrivateExponentNotHex", [] { return a_with_private("XYZ"); },
                 StoredKind::PublicKey},
        // Other texts: no 512-bit public half.
        KindCase{"PublicExponentZero",
                 [] {
                     return KeyPair{pair_a().mod, "0", pair_a().pri};
                 },
                 StoredKind::Other},
        KindCase{"ModulusOf126Digits",
                 [] {
                     return KeyPair{pair_a().mod.substr(2), pair_a().pub, pair_a().pri};
                 },
                 StoredKind::Other},
        KindCase{"ModulusLedByZero",
                 [] {
                     const KeyPair &a = pair_a();
                     return KeyPair{std::string(1, '0').append(a.mod, 1), a.pub, a.pri};
                 },
                 StoredKind::Other},
        KindCase{"ModulusNotHex",
                 [] {
                     return KeyPair{std::string(128, 'G'), pair_a().pub, pair_a().pri};
                 },
                 StoredKind::Other},
        KindCase{"PairOf1024Bits", [] { return pair_1024(); }, StoredKind::Other}),
    dctest::case_name);

// A round trip's result kept by the caller is used as it is, without
// running it again: a kept Works makes texts of two pairs a key pair.
TEST(PairRuleMemo, AKeptResultIsUsedAsItIs)
{
    const KeyPair mixed{pair_a().mod, pair_a().pub, pair_b().pri};
    RoundTrip memo = RoundTrip::Works;
    EXPECT_EQ(judge_stored(view(mixed), &memo), StoredKind::KeyPair);
    memo = RoundTrip::Broken;
    EXPECT_EQ(judge_stored(view(pair_a()), &memo), StoredKind::NoPair);
    EXPECT_EQ(memo, RoundTrip::Broken);

    // Not run yet, or cut short for want of memory: it runs and is kept.
    for (const RoundTrip start : {RoundTrip::NotRun, RoundTrip::NoMemory}) {
        memo = start;
        EXPECT_EQ(judge_stored(view(mixed), &memo), StoredKind::NoPair);
        EXPECT_EQ(memo, RoundTrip::Broken);
        memo = start;
        EXPECT_EQ(judge_stored(view(pair_a()), &memo), StoredKind::KeyPair);
        EXPECT_EQ(memo, RoundTrip::Works);
    }
    // Texts the rule does not put to the round trip leave the memo alone.
    memo = RoundTrip::NotRun;
    EXPECT_EQ(judge_stored(view(a_with_private("01")), &memo), StoredKind::PublicKey);
    EXPECT_EQ(memo, RoundTrip::NotRun);
}

const char *decision_name(PairDecision decision)
{
    switch (decision) {
    case PairDecision::FirstPair:
        return "FirstPair";
    case PairDecision::Keep:
        return "Keep";
    case PairDecision::Replace:
        return "Replace";
    }
    return "?";
}

struct DecisionCase {
    const char *name;
    KeyPair (*texts)();
    int bits;
    PairDecision decision;
};

class PairDecide : public ::testing::TestWithParam<DecisionCase> {};

// What a refresh at a size does with the texts a read gave: the length rule
// of the library's read (bits / 4 characters a text) before the rule above.
TEST_P(PairDecide, DecidesOnTheTextsOfARead)
{
    const KeyPair texts = GetParam().texts();
    EXPECT_STREQ(decision_name(decide_pair(view(texts), GetParam().bits)),
                 decision_name(GetParam().decision));
    RoundTrip memo = RoundTrip::NotRun;
    EXPECT_STREQ(decision_name(decide_pair(view(texts), GetParam().bits, &memo)),
                 decision_name(GetParam().decision));
}

KeyPair a_with_mod(std::string mod)
{
    const KeyPair &a = pair_a();
    return {std::move(mod), a.pub, a.pri};
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PairDecide,
    ::testing::Values(
        // What an empty store reads, at any size.
        DecisionCase{"EmptyStore512",
                     [] {
                         return KeyPair{"", "", ""};
                     },
                     512, PairDecision::FirstPair},
        DecisionCase{"EmptyStore1024",
                     [] {
                         return KeyPair{"", "", ""};
                     },
                     1024, PairDecision::FirstPair},
        DecisionCase{"ModulusOfOneCharacter", [] { return a_with_mod("0"); }, 512,
                     PairDecision::FirstPair},
        // Kept: a pair at 512 bits, in either case, the fallback pair and a
        // provisioned public key among them.
        DecisionCase{"GeneratedPair", [] { return pair_a(); }, 512, PairDecision::Keep},
        DecisionCase{"LowerCaseOfTheRightLength",
                     [] {
                         const KeyPair &a = pair_a();
                         return KeyPair{lower(a.mod), a.pub, lower(a.pri)};
                     },
                     512, PairDecision::Keep},
        DecisionCase{"FallbackPair", [] { return dctest::fallback_pair(); }, 512,
                     PairDecision::Keep},
        DecisionCase{"PublicKeyOnly", [] { return a_with_private(""); }, 512, PairDecision::Keep},
        // Longer than the read at 512 bits takes: replaced, though the
        // number is the same.
        DecisionCase{"ModulusLedBy00", [] { return a_with_mod("00" + pair_a().mod); }, 512,
                     PairDecision::Replace},
        DecisionCase{"ModulusWithTrailingNewline", [] { return a_with_mod(pair_a().mod + "\n"); },
                     512, PairDecision::Replace},
        DecisionCase{"ModulusLedBySpace", [] { return a_with_mod(" " + pair_a().mod); }, 512,
                     PairDecision::Replace},
        DecisionCase{"PrivateExponentWithTrailingSpaces",
                     [] {
                         // One character more than a read at 512 bits takes.
                         const std::string &d = pair_a().pri;
                         return a_with_private(d + std::string(129 - d.size(), ' '));
                     },
                     512, PairDecision::Replace},
        DecisionCase{"PublicExponentOf130Characters",
                     [] {
                         KeyPair t = pair_a();
                         t.pub = std::string(124, '0').append(t.pub);
                         return t;
                     },
                     512, PairDecision::Replace},
        DecisionCase{"PairOf1024BitsAt512", [] { return pair_1024(); }, 512, PairDecision::Replace},
        // Texts of no pair.
        DecisionCase{"TextsOfTwoPairs",
                     [] {
                         return KeyPair{pair_a().mod, pair_a().pub, pair_b().pri};
                     },
                     512, PairDecision::Replace},
        // Any other size over texts.
        DecisionCase{"PairAt1024", [] { return pair_a(); }, 1024, PairDecision::Replace},
        DecisionCase{"PairAt768", [] { return pair_a(); }, 768, PairDecision::Replace},
        DecisionCase{"PairOf1024BitsAt1024", [] { return pair_1024(); }, 1024,
                     PairDecision::Replace},
        DecisionCase{"PublicKeyOnlyAt2048", [] { return a_with_private(""); }, 2048,
                     PairDecision::Replace}),
    dctest::case_name);

// The round trip's result kept by the caller decides as it does for the
// rule; texts decided on without it are not put to the round trip.
TEST(PairDecideMemo, TheKeptResultDecides)
{
    const KeyPair mixed{pair_a().mod, pair_a().pub, pair_b().pri};
    RoundTrip memo = RoundTrip::Works;
    EXPECT_EQ(decide_pair(view(mixed), 512, &memo), PairDecision::Keep);
    memo = RoundTrip::Broken;
    EXPECT_EQ(decide_pair(view(pair_a()), 512, &memo), PairDecision::Replace);
    for (const int bits : {768, 1024}) {
        memo = RoundTrip::NotRun;
        EXPECT_EQ(decide_pair(view(mixed), bits, &memo), PairDecision::Replace);
        EXPECT_EQ(memo, RoundTrip::NotRun) << bits;
    }
    memo = RoundTrip::NotRun;
    EXPECT_EQ(decide_pair(view(a_with_mod("00" + pair_a().mod)), 512, &memo),
              PairDecision::Replace);
    EXPECT_EQ(memo, RoundTrip::NotRun);
}

// The round trip itself takes a key of any size.
TEST(PairRuleRoundTrip, TakesKeysOfAnySize)
{
    EXPECT_EQ(round_trip(view(pair_1024())), RoundTrip::Works);
    const KeyPair other = dctest::generate_pair(1024);
    EXPECT_EQ(round_trip(view({pair_1024().mod, other.pub, other.pri})), RoundTrip::Broken);
    EXPECT_EQ(round_trip(view({"", "", ""})), RoundTrip::Broken);
    EXPECT_EQ(round_trip(view({"XYZ", "010001", "01"})), RoundTrip::Broken);
}

} // namespace
