// SPDX-License-Identifier: Apache-2.0

// Failed allocations inside the crypto library's modular exponentiation and
// RSA operations, on this build's own mbed TLS (the patched copy): a call
// that meets a failed allocation reports MBEDTLS_ERR_MPI_ALLOC_FAILED (alone
// or added to the RSA module's code), and a call that meets none gives the
// right result. A failure reported as success or as a mismatch would make a
// working stored pair look broken, and the library would replace it.
#include "fault_driver.h"
#include "internal/owners.h"
#include "internal/pair_rule.h"
#include "key_pairs.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/rsa.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using dctest::KeyPair;
using dctest::PrintTo;

const KeyPair &pair_of(int bits)
{
    static const KeyPair p512 = dctest::generate_pair(512);
    static const KeyPair p1024 = dctest::generate_pair(1024);
    return bits == 512 ? p512 : p1024;
}

using Mpi = devcrypt::Scoped<mbedtls_mpi, mbedtls_mpi_init, mbedtls_mpi_free>;
using Rsa = devcrypt::Scoped<mbedtls_rsa_context, mbedtls_rsa_init, mbedtls_rsa_free>;

void read_hex(mbedtls_mpi *x, const std::string &text)
{
    ASSERT_EQ(mbedtls_mpi_read_string(x, 16, text.c_str()), 0) << text;
}

// A value below any modulus of its length: a zero byte, then 0x5A.
std::vector<unsigned char> value_of(std::size_t len)
{
    std::vector<unsigned char> v(len, 0x5A);
    v.front() = 0;
    return v;
}

// A generator with fixed entropy: every attempt draws the same bytes.
int fixed_entropy(void *, unsigned char *out, std::size_t len)
{
    std::memset(out, 0x42, len);
    return 0;
}

using Drbg =
    devcrypt::Scoped<mbedtls_ctr_drbg_context, mbedtls_ctr_drbg_init, mbedtls_ctr_drbg_free>;

bool seed_fixed(Drbg &g)
{
    return mbedtls_ctr_drbg_seed(g.get(), fixed_entropy, nullptr, nullptr, 0) == 0;
}

// --------------------------------------------------------------- exp_mod

enum class Result { Fresh, OverTheBase, CachedRR };

struct ExpModCase {
    std::string name;
    int bits;
    bool private_exponent; // D, or else E
    Result result;
};

class ExpModFault : public testing::TestWithParam<ExpModCase> {};

// X = A^exp mod N with each allocation failing in turn: the error, or (once
// no allocation fails) the value whose power by the other exponent is A.
TEST_P(ExpModFault, EveryAllocationFailingInTurn)
{
    if (!dcfault::available()) {
        GTEST_SKIP() << dcfault::unavailable_reason();
    }
    const ExpModCase &c = GetParam();
    const KeyPair &key = pair_of(c.bits);
    Mpi n, e, d, a, expected, back, rr;
    read_hex(n.get(), key.mod);
    read_hex(e.get(), key.pub);
    read_hex(d.get(), key.pri);
    const auto value = value_of(mbedtls_mpi_size(n.get()));
    ASSERT_EQ(mbedtls_mpi_read_binary(a.get(), value.data(), value.size()), 0);
    const mbedtls_mpi *exp = c.private_exponent ? d.get() : e.get();
    const mbedtls_mpi *other = c.private_exponent ? e.get() : d.get();
    ASSERT_EQ(mbedtls_mpi_exp_mod(expected.get(), a.get(), exp, n.get(), rr.get()), 0);
    ASSERT_EQ(mbedtls_mpi_exp_mod(back.get(), expected.get(), other, n.get(), nullptr), 0);
    ASSERT_EQ(mbedtls_mpi_cmp_mpi(back.get(), a.get()), 0) << "the reference is no power of A";

    unsigned long nth = 1;
    for (; nth < 100000; ++nth) {
        Mpi x;
        if (c.result == Result::OverTheBase) {
            ASSERT_EQ(mbedtls_mpi_copy(x.get(), a.get()), 0);
        }
        const mbedtls_mpi *base = c.result == Result::OverTheBase ? x.get() : a.get();
        mbedtls_mpi *prec = c.result == Result::CachedRR ? rr.get() : nullptr;
        dcfault::arm(nth);
        const int ret = mbedtls_mpi_exp_mod(x.get(), base, exp, n.get(), prec);
        const dcfault::Outcome o = dcfault::stop_failing();
        if (ret == 0) {
            EXPECT_EQ(mbedtls_mpi_cmp_mpi(x.get(), expected.get()), 0)
                << "a wrong result reported as success, allocation " << nth << " failing";
        }
        if (o.injected) {
            EXPECT_EQ(ret, MBEDTLS_ERR_MPI_ALLOC_FAILED)
                << "allocation " << nth << " of " << o.allocations << " failed";
        } else {
            EXPECT_EQ(ret, 0);
        }
        mbedtls_mpi_free(x.get());
        EXPECT_EQ(dcfault::live_blocks(), 0U) << "with allocation " << nth << " failing";
        if (!o.injected) {
            break;
        }
    }
    EXPECT_GT(nth, 1U) << "the call allocates nothing";
    std::printf("%s: clean with allocation %lu failing\n", c.name.c_str(), nth);
}

INSTANTIATE_TEST_SUITE_P(Each, ExpModFault,
                         testing::ValuesIn(std::vector<ExpModCase>{
                             {"public_exponent_into_a_fresh_result", 512, false, Result::Fresh},
                             {"private_exponent_into_a_fresh_result", 512, true, Result::Fresh},
                             {"private_exponent_1024_into_a_fresh_result", 1024, true,
                              Result::Fresh},
                             {"result_over_the_base", 512, true, Result::OverTheBase},
                             {"with_a_cached_RR", 512, false, Result::CachedRR},
                         }),
                         dctest::case_name);

// ------------------------------------------------------------ RSA calls

enum class Op {
    Public,           // the raw public operation (block encryption, the round trip)
    PrivateUnblinded, // the round trip's private operation
    PrivateBlinded,   // block decryption's, on a fresh context
    PrivateReblinded, // the same on a context that has blinded once
    Pkcs1Encrypt,
    Pkcs1Decrypt,
};

struct RsaCase {
    std::string name;
    int bits;
    Op op;
};

class RsaFault : public testing::TestWithParam<RsaCase> {};

// The call with each allocation failing in turn, on a context read from the
// key's texts as the library reads them: an allocation failure reported as
// one, or (once no allocation fails) the right output.
TEST_P(RsaFault, EveryAllocationFailingInTurn)
{
    if (!dcfault::available()) {
        GTEST_SKIP() << dcfault::unavailable_reason();
    }
    const RsaCase &c = GetParam();
    const KeyPair &key = pair_of(c.bits);
    const std::size_t len = static_cast<std::size_t>(c.bits) / 8;
    const auto value = value_of(len);
    const std::string message = "a message";
    std::vector<unsigned char> sealed(len), padded(len);
    {
        Rsa r(MBEDTLS_RSA_PKCS_V15, 0);
        Drbg g;
        ASSERT_TRUE(seed_fixed(g));
        ASSERT_EQ(
            devcrypt::read_key_texts(r.get(), key.mod.c_str(), key.pub.c_str(), key.pri.c_str()),
            0);
        ASSERT_EQ(mbedtls_rsa_public(r.get(), value.data(), sealed.data()), 0);
        ASSERT_EQ(mbedtls_rsa_pkcs1_encrypt(
                      r.get(), mbedtls_ctr_drbg_random, g.get(), MBEDTLS_RSA_PUBLIC, message.size(),
                      reinterpret_cast<const unsigned char *>(message.data()), padded.data()),
                  0);
    }

    unsigned long nth = 1;
    for (; nth < 100000; ++nth) {
        dcfault::Outcome o{false, 0};
        int ret = 0;
        bool right = false;
        {
            Rsa r(MBEDTLS_RSA_PKCS_V15, 0);
            Drbg g;
            ASSERT_TRUE(seed_fixed(g));
            ASSERT_EQ(devcrypt::read_key_texts(r.get(), key.mod.c_str(), key.pub.c_str(),
                                               key.pri.c_str()),
                      0);
            std::vector<unsigned char> out(len, 0xEE);
            std::size_t olen = 0;
            if (c.op == Op::PrivateReblinded) {
                ASSERT_EQ(mbedtls_rsa_private(r.get(), mbedtls_ctr_drbg_random, g.get(),
                                              sealed.data(), out.data()),
                          0);
            }
            dcfault::arm(nth);
            switch (c.op) {
            case Op::Public:
                ret = mbedtls_rsa_public(r.get(), value.data(), out.data());
                break;
            case Op::PrivateUnblinded:
                ret = mbedtls_rsa_private(r.get(), nullptr, nullptr, sealed.data(), out.data());
                break;
            case Op::PrivateBlinded:
            case Op::PrivateReblinded:
                ret = mbedtls_rsa_private(r.get(), mbedtls_ctr_drbg_random, g.get(), sealed.data(),
                                          out.data());
                break;
            case Op::Pkcs1Encrypt:
                ret = mbedtls_rsa_pkcs1_encrypt(
                    r.get(), mbedtls_ctr_drbg_random, g.get(), MBEDTLS_RSA_PUBLIC, message.size(),
                    reinterpret_cast<const unsigned char *>(message.data()), out.data());
                break;
            case Op::Pkcs1Decrypt:
                ret = mbedtls_rsa_pkcs1_decrypt(r.get(), mbedtls_ctr_drbg_random, g.get(),
                                                MBEDTLS_RSA_PRIVATE, &olen, padded.data(),
                                                out.data(), out.size());
                break;
            }
            o = dcfault::stop_failing();
            if (o.injected) {
                EXPECT_TRUE(devcrypt::alloc_failed(ret))
                    << "allocation " << nth << " of " << o.allocations
                    << " failed; the call returned -0x" << std::hex << -ret;
            } else {
                EXPECT_EQ(ret, 0);
            }
            // Judged without allocating: the injector still tracks blocks.
            switch (c.op) {
            case Op::Public:
                right = out == sealed;
                break;
            case Op::PrivateUnblinded:
            case Op::PrivateBlinded:
            case Op::PrivateReblinded:
                right = out == value;
                break;
            case Op::Pkcs1Encrypt:
                // The same generator draws the same padding.
                right = out == padded;
                break;
            case Op::Pkcs1Decrypt:
                right = olen == message.size() &&
                        std::equal(message.begin(), message.end(), out.begin());
                break;
            }
        } // the context's blocks freed
        EXPECT_EQ(dcfault::live_blocks(), 0U) << "with allocation " << nth << " failing";
        if (ret == 0) {
            EXPECT_TRUE(right) << "a wrong output reported as success, allocation " << nth
                               << " failing";
        }
        if (!o.injected) {
            break;
        }
    }
    EXPECT_GT(nth, 1U) << "the call allocates nothing";
    std::printf("%s: clean with allocation %lu failing\n", c.name.c_str(), nth);
}

INSTANTIATE_TEST_SUITE_P(Each, RsaFault,
                         testing::ValuesIn(std::vector<RsaCase>{
                             {"public", 512, Op::Public},
                             {"private_unblinded", 512, Op::PrivateUnblinded},
                             {"private_unblinded_1024", 1024, Op::PrivateUnblinded},
                             {"private_blinded", 512, Op::PrivateBlinded},
                             {"private_blinded_again", 512, Op::PrivateReblinded},
                             {"pkcs1_encrypt", 512, Op::Pkcs1Encrypt},
                             {"pkcs1_decrypt", 512, Op::Pkcs1Decrypt},
                         }),
                         dctest::case_name);

// -------------------------------------------------------- the round trip

// The stored pair's round trip runs twice before texts count as broken. With
// any two allocations of it failing (one in each try, or both in one), a
// working pair is still found working or unchecked, never broken: broken
// texts are replaced by a new pair.
TEST(PairRoundTripFault, TwoFailedAllocationsNeverBreakAWorkingPair)
{
    if (!dcfault::available()) {
        GTEST_SKIP() << dcfault::unavailable_reason();
    }
    for (const int bits : {512, 1024}) {
        SCOPED_TRACE(bits);
        const KeyPair &key = pair_of(bits);
        const devcrypt::PairView texts{key.pub.c_str(), key.pri.c_str(), key.mod.c_str()};
        ASSERT_EQ(devcrypt::round_trip(texts), devcrypt::RoundTrip::Works);
        bool first_reached = true;
        for (unsigned long first = 1; first_reached; ++first) {
            first_reached = false;
            for (unsigned long second = first + 1;; ++second) {
                dcfault::arm(first);
                dcfault::also_fail(second);
                const devcrypt::RoundTrip found = devcrypt::round_trip(texts);
                const dcfault::Outcome o = dcfault::stop_failing();
                dcfault::live_blocks();
                first_reached = first_reached || o.injected;
                ASSERT_NE(found, devcrypt::RoundTrip::Broken)
                    << "allocations " << first << " and " << second << " of " << o.allocations
                    << " failed";
                if (o.allocations < second) {
                    break;
                }
            }
        }
    }
}

} // namespace
