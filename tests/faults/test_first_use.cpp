// SPDX-License-Identifier: Apache-2.0

// The first use of the library in a fresh process, made on several threads at
// once: AES-128-CBC, AES-128-GCM, both file writers and block-wise RSA on
// separate contexts. Every thread checks its results byte for byte against
// published vectors (NIST SP 800-38A F.2.1 for CBC, test case 3 of McGrew
// and Viega's GCM vectors), or for RSA against a single-threaded computation. Each
// case runs in a process of its own; the last one runs the all-at-once case
// again in a row of fresh processes.
#include "devcrypt.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <mbedtls/bignum.h>

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using dctest::Bytes;
using dctest::from_hex;

const Bytes kCbcKey = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kCbcIv = from_hex("000102030405060708090a0b0c0d0e0f");
const Bytes kCbcPlain =
    from_hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
             "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const Bytes kCbcCipher =
    from_hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
             "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
// The writers' file for kCbcPlain: the four blocks above and the padding
// block, as `openssl enc -aes-128-cbc -a -A` writes them.
const std::string kWriterText = "dkmrrIEZskbO6Y6bEukZfVCGy5tQchnuldsROpF2eLJzvta448F0O3EW5p4iIpUWP/"
                                "HKoWgfrAkSDsowdYbhp4y4KAcjDhMh0/rgDRjMIBI=";

const Bytes kGcmKey = from_hex("feffe9928665731c6d6a8f9467308308");
const Bytes kGcmIv = from_hex("cafebabefacedbaddecaf888");
const Bytes kGcmPlain =
    from_hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
             "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
const Bytes kGcmCipher =
    from_hex("42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
             "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985");
const Bytes kGcmTag = from_hex("4d5c2af327cd64a62cf35abd2ba6fab4");

constexpr int kThreadsPerKind = 4;

// Each worker reports what went wrong; empty when all matched.
using Worker = std::function<std::string(int index)>;

std::string cbc_worker(int)
{
    const aes_keybuf key = dctest::key_record(kCbcKey);
    aes_keybuf iv = dctest::key_record(kCbcIv);
    Bytes out(kCbcPlain.size());
    const int len = static_cast<int>(kCbcPlain.size());
    if (aes_cbc_encrypt_intface(kCbcPlain.data(), out.data(), &len, &key, &iv, 1) != 0 ||
        out != kCbcCipher) {
        return "CBC encryption gave " + dctest::to_hex(out);
    }
    iv = dctest::key_record(kCbcIv);
    Bytes back(out.size());
    if (aes_cbc_encrypt_intface(out.data(), back.data(), &len, &key, &iv, 0) != 0 ||
        back != kCbcPlain) {
        return "CBC decryption gave " + dctest::to_hex(back);
    }
    return {};
}

std::string gcm_worker(int)
{
    Bytes out(kGcmPlain.size());
    Bytes tag(16);
    const auto n = static_cast<unsigned>(kGcmPlain.size());
    if (aes_gcm_encrypt_mbedtls(kGcmPlain.data(), n, nullptr, 0, kGcmKey.data(), 16, kGcmIv.data(),
                                12, out.data(), tag.data(), 16) != 0 ||
        out != kGcmCipher || tag != kGcmTag) {
        return "GCM encryption gave " + dctest::to_hex(out) + " tag " + dctest::to_hex(tag);
    }
    Bytes back(out.size());
    if (aes_gcm_decrypt_mbedtls(out.data(), n, nullptr, 0, tag.data(), 16, kGcmKey.data(), 16,
                                kGcmIv.data(), 12, back.data()) != 0 ||
        back != kGcmPlain) {
        return "GCM decryption gave " + dctest::to_hex(back);
    }
    return {};
}

std::string writer_worker(int index)
{
    const aes_keybuf key = dctest::key_record(kCbcKey);
    const aes_keybuf iv = dctest::key_record(kCbcIv);
    const char *tmp = std::getenv("DEVCRYPT_TEST_TMP");
    const std::string base = std::string(tmp != nullptr ? tmp : "/tmp") + "/first_use." +
                             std::to_string(::getpid()) + "." + std::to_string(index);
    // Two buffers for the one, a list of three nodes for the other.
    const int two = aes_enBufToFile((base + ".two").c_str(), kCbcPlain.data(), 10, &key, &iv,
                                    kCbcPlain.data() + 10, 54);
    aes_argNode *head = nullptr;
    aes_argList_add(&head, kCbcPlain.data(), 30);
    aes_argList_add(&head, kCbcPlain.data() + 30, 0);
    aes_argList_add(&head, kCbcPlain.data() + 30, 34);
    const int list = aes_enBufToFile_ByArgList((base + ".list").c_str(), &head, &key, &iv);
    aes_argList_flush(&head);
    const std::string two_text = dctest::read_file(base + ".two");
    const std::string list_text = dctest::read_file(base + ".list");
    std::remove((base + ".two").c_str());
    std::remove((base + ".list").c_str());
    const auto expected = static_cast<int>(kWriterText.size());
    if (two != expected || two_text != kWriterText) {
        return "two-buffer writer gave " + std::to_string(two) + ": " + two_text;
    }
    if (list != expected || list_text != kWriterText) {
        return "list writer gave " + std::to_string(list) + ": " + list_text;
    }
    return {};
}

// m^e mod N of a fixed block under the fallback pair, by the big-number
// functions alone: what raw block encryption must give.
std::string raw_expected(const Bytes &block)
{
    mbedtls_mpi n, e, m, c, rr;
    for (auto *x : {&n, &e, &m, &c, &rr}) {
        mbedtls_mpi_init(x);
    }
    Bytes out(64);
    const bool ok = mbedtls_mpi_read_string(&n, 16, RSA_FALLBACK_MOD_TEXT) == 0 &&
                    mbedtls_mpi_read_string(&e, 16, "010001") == 0 &&
                    mbedtls_mpi_read_binary(&m, block.data(), block.size()) == 0 &&
                    mbedtls_mpi_exp_mod(&c, &m, &e, &n, &rr) == 0 &&
                    mbedtls_mpi_write_binary(&c, out.data(), out.size()) == 0;
    for (auto *x : {&n, &e, &m, &c, &rr}) {
        mbedtls_mpi_free(x);
    }
    if (!ok) {
        return "?";
    }
    std::string hex = dctest::to_hex(out);
    for (char &ch : hex) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    return hex;
}

const Bytes kRawBlock = [] {
    Bytes b(64);
    for (std::size_t i = 0; i < b.size(); ++i) {
        b[i] = static_cast<unsigned char>('A' + i % 26);
    }
    return b;
}();

// Its own context on each thread: made by rsa_key_new for an even index, by
// the caller with mbedtls_rsa_init for an odd one (so that only the block functions
// can seed the generator there).
std::string rsa_worker(int index)
{
    const bool own = index % 2 == 1;
    std::unique_ptr<mbedtls_rsa_context, int (*)(mbedtls_rsa_context *)> ctx(nullptr, rsa_key_free);
    if (own) {
        auto *c = static_cast<mbedtls_rsa_context *>(std::calloc(1, sizeof(mbedtls_rsa_context)));
        if (c != nullptr) {
            mbedtls_rsa_init(c, MBEDTLS_RSA_PKCS_V15, 0);
        }
        ctx.reset(c);
    } else {
        ctx.reset(rsa_key_new());
    }
    if (!ctx ||
        rsa_initial_key(RSA_FALLBACK_MOD_TEXT, "010001", RSA_FALLBACK_PRI_TEXT, ctx.get()) != 0) {
        return "no context";
    }
    const std::string message = "first use on thread " + std::to_string(index);
    std::vector<char> hex(2 * 128 + 1, '\0');
    std::vector<char> back(200, '\0');
    if (rsa_tmp_encrypt_bypart(reinterpret_cast<const unsigned char *>(message.data()),
                               static_cast<int>(message.size()), hex.data(), 0, ctx.get(), 1,
                               512) != 0 ||
        rsa_tmp_decrypt_bypart(hex.data(), 128, back.data(), 200, ctx.get(), 1, 512) != 0 ||
        message != back.data()) {
        return "PKCS #1 round trip gave " + std::string(back.data());
    }
    std::fill(hex.begin(), hex.end(), '\0');
    std::fill(back.begin(), back.end(), '\0');
    if (rsa_tmp_encrypt_bypart(kRawBlock.data(), 64, hex.data(), 0, ctx.get(), 0, 512) != 0 ||
        std::string(hex.data()) != raw_expected(kRawBlock)) {
        return "raw encryption gave " + std::string(hex.data());
    }
    if (rsa_tmp_decrypt_bypart(hex.data(), 128, back.data(), 200, ctx.get(), 0, 512) != 0 ||
        std::memcmp(back.data(), kRawBlock.data(), kRawBlock.size()) != 0) {
        return "raw decryption gave " + std::string(back.data());
    }
    return {};
}

// Starts every worker on its own thread, lets them go at the same moment and
// checks each one's report.
void run_at_once(const std::vector<Worker> &workers)
{
    std::latch start(static_cast<std::ptrdiff_t>(workers.size()));
    std::vector<std::string> reports(workers.size());
    std::vector<std::thread> threads;
    threads.reserve(workers.size());
    for (std::size_t i = 0; i < workers.size(); ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            reports[i] = workers[i](static_cast<int>(i));
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i], "") << "thread " << i;
    }
}

std::vector<Worker> repeat(const Worker &w, int n)
{
    return std::vector<Worker>(static_cast<std::size_t>(n), w);
}

TEST(FirstUse, CbcOnSeveralThreads)
{
    DCTEST_FRESH_PROCESS();
    run_at_once(repeat(cbc_worker, 2 * kThreadsPerKind));
}

TEST(FirstUse, GcmOnSeveralThreads)
{
    DCTEST_FRESH_PROCESS();
    run_at_once(repeat(gcm_worker, 2 * kThreadsPerKind));
}

TEST(FirstUse, WritersOnSeveralThreads)
{
    DCTEST_FRESH_PROCESS();
    run_at_once(repeat(writer_worker, 2 * kThreadsPerKind));
}

TEST(FirstUse, BlockRsaOnSeparateContexts)
{
    DCTEST_FRESH_PROCESS();
    ASSERT_EQ(alreadyInit, 0);
    run_at_once(repeat(rsa_worker, 2 * kThreadsPerKind));
    EXPECT_EQ(alreadyInit, 1);
}

TEST(FirstUse, AllAtOnce)
{
    DCTEST_FRESH_PROCESS();
    std::vector<Worker> workers;
    for (int i = 0; i < kThreadsPerKind; ++i) {
        workers.insert(workers.end(),
                       {cbc_worker, gcm_worker, writer_worker, [i](int) { return rsa_worker(i); }});
    }
    run_at_once(workers);
}

// The all-at-once case again in a row of fresh processes (through the
// emulator in a cross build): a race that a single run may miss shows here.
TEST(FirstUseRepeated, FreshProcessesAllAgree)
{
    constexpr int kRuns = 30;
    for (int run = 0; run < kRuns; ++run) {
        std::string out;
        const int rc = dctest::run_test_alone("FirstUse.AllAtOnce", &out);
        ASSERT_EQ(rc, 0) << "run " << run << ":\n" << out;
        ASSERT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << "run " << run << ":\n"
                                                                       << out;
    }
}

} // namespace
