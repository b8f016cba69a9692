// SPDX-License-Identifier: Apache-2.0

// I/O and platform faults: the writers on a full device, in a missing
// directory and on a read-only file system; the configuration store failing
// at each of its calls under the managed pair and the signature check; no
// "/dev/urandom" for the sequence numbers and no entropy for the generator's
// seeding. Each gives one defined result, the same on every run.
#include "fake_store.h"
#include "test_support.h"

#include "devcrypt.h"
#include "devcrypt_config.h"
#include "internal/store_entries.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using dctest::PrintTo;

using dctest::Bytes;

constexpr int kSkip = 77;
using devcrypt::kRsaCfgMod;
using devcrypt::kRsaCfgPri;
using devcrypt::kRsaCfgPub;
const std::string kMod = RSA_FALLBACK_MOD;
const std::string kPri = RSA_FALLBACK_PRI;
const std::string kPub = "010001";

// Bodies run in a child process return 0 for success, kSkip when the
// platform cannot set up the fault, anything else for a failed check. Output
// of the child goes to the test's.
using dctest::in_child;

#define CHILD_CHECK(cond)                                                                          \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::printf("%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                   \
            return 1;                                                                              \
        }                                                                                          \
    } while (0)

// A private mount namespace whose mounts do not reach the rest of the system.
bool private_mounts()
{
    return unshare(CLONE_NEWNS) == 0 &&
           mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) == 0;
}

// ------------------------------------------------------------- writers

struct WriterCall {
    Bytes data = dctest::pseudo_random_bytes(900, 40);
    aes_keybuf key{};
    aes_keybuf iv{};
    WriterCall()
    {
        Bytes k = dctest::pseudo_random_bytes(64, 41);
        std::memcpy(key.buf, k.data(), 32);
        std::memcpy(iv.buf, k.data() + 32, 32);
    }
    int write(const std::string &path, bool list)
    {
        if (!list) {
            return aes_enBufToFile(path.c_str(), data.data(), 500, &key, &iv, data.data() + 500,
                                   400);
        }
        aes_argNode *head = nullptr;
        aes_argList_add(&head, data.data(), 100);
        aes_argList_add(&head, data.data() + 100, 800);
        const int r = aes_enBufToFile_ByArgList(path.c_str(), &head, &key, &iv);
        aes_argList_flush(&head);
        return r;
    }
};

struct WriterFault {
    const char *name;
    bool list;
};

class WriterIoFault : public testing::TestWithParam<WriterFault> {};

TEST_P(WriterIoFault, FullDeviceFailsTheWrite)
{
    if (access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no writable /dev/full";
    }
    WriterCall w;
    // The device accepts the open and refuses the data: the writer must not
    // report characters as written that never reached the file.
    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(w.write("/dev/full", GetParam().list), -1) << "run " << run;
    }
}

TEST_P(WriterIoFault, MissingDirectoryFailsTheOpen)
{
    dctest::TempDir dir;
    WriterCall w;
    const std::string path = dir.file("absent/sub/out.b64");
    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(w.write(path, GetParam().list), -1);
    }
    struct stat st {};
    EXPECT_NE(stat(dir.file("absent").c_str(), &st), 0) << "the writer created a directory";
}

TEST_P(WriterIoFault, ReadOnlyFileSystemFailsAndKeepsTheFile)
{
    dctest::TempDir dir;
    const std::string mnt = dir.file("ro");
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    const bool list = GetParam().list;
    const int rc = in_child([&] {
        if (!private_mounts() || mount("devcrypt-ro", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) {
            std::printf("no private mount namespace: %s\n", std::strerror(errno));
            return kSkip;
        }
        const std::string old = mnt + "/old.b64";
        dctest::write_file(old, "earlier contents");
        CHILD_CHECK(mount("none", mnt.c_str(), "none", MS_REMOUNT | MS_RDONLY, nullptr) == 0);
        WriterCall w;
        for (int run = 0; run < 2; ++run) {
            CHILD_CHECK(w.write(old, list) == -1);
            CHILD_CHECK(w.write(mnt + "/new.b64", list) == -1);
        }
        CHILD_CHECK(dctest::read_file(old) == "earlier contents");
        CHILD_CHECK(access((mnt + "/new.b64").c_str(), F_OK) != 0);
        return 0;
    });
    if (rc == kSkip) {
        GTEST_SKIP() << "a private mount namespace is not available here (needs root)";
    }
    EXPECT_EQ(rc, 0);
}

INSTANTIATE_TEST_SUITE_P(Each, WriterIoFault,
                         testing::Values(WriterFault{"aes_enBufToFile", false},
                                         WriterFault{"aes_enBufToFile_ByArgList", true}),
                         [](const testing::TestParamInfo<WriterFault> &i) {
                             return std::string(i.param.name);
                         });

// --------------------------------------------------------------- store

std::vector<unsigned char> fallback_signature(const unsigned char *digest)
{
    mbedtls_rsa_context ctx;
    mbedtls_rsa_init(&ctx, MBEDTLS_RSA_PKCS_V15, 0);
    mbedtls_mpi_read_string(&ctx.N, 16, kMod.c_str());
    mbedtls_mpi_read_string(&ctx.E, 16, kPub.c_str());
    mbedtls_mpi_read_string(&ctx.D, 16, kPri.c_str());
    mbedtls_mpi_lset(&ctx.P, 1);
    mbedtls_mpi_lset(&ctx.Q, 1);
    ctx.len = mbedtls_mpi_size(&ctx.N);
    std::vector<unsigned char> sig(ctx.len);
    const int r = mbedtls_rsa_pkcs1_sign(&ctx, nullptr, nullptr, MBEDTLS_RSA_PRIVATE,
                                         MBEDTLS_MD_SHA256, 32, digest, sig.data());
    mbedtls_rsa_free(&ctx);
    EXPECT_EQ(r, 0);
    return sig;
}

// What a store fault case leaves: the result and the store's entries; the
// outcome of one call with store call n failing, in a forked child.
struct StoreCase {
    const char *name;
    bool stored; // the store holds the fallback pair (else an empty modulus)
    // Makes the call; returns a description of its defined outcome, or
    // "FAIL: ..." for a broken rule.
    std::function<std::string(unsigned long n)> call;
};

std::string describe(int r)
{
    return "result " + std::to_string(r);
}

std::string entries()
{
    const std::string mod = fakestore::entry(kRsaCfgMod);
    return " pub=" + fakestore::entry(kRsaCfgPub) + " mod=" +
           (mod == kMod         ? "fallback"
            : mod.size() == 128 ? "new"
                                : mod);
}

std::string gen_keys(unsigned long)
{
    return describe(http_rsa_genKeys(512)) + entries();
}

std::string get_pub_key(unsigned long)
{
    const char *pub = nullptr;
    const char *mod = nullptr;
    const int r = http_rsa_getPubKey(&pub, &mod, 512);
    if (r != 0 || pub == nullptr || mod == nullptr) {
        return "FAIL: getPubKey gave " + std::to_string(r);
    }
    const bool fallback = mod == l_mod && pub == l_pub;
    if (fakestore::failed() && !fallback && std::strlen(mod) != 128) {
        return "FAIL: no usable pair handed out";
    }
    return describe(r) + (fallback ? " fallback" : " current") + entries();
}

std::string get_all_key(unsigned long)
{
    const char *pub = nullptr;
    const char *mod = nullptr;
    const char *pri = nullptr;
    const int r = http_rsa_getAllKey(&pub, &mod, &pri, 512);
    if (r != 0 || pub == nullptr || mod == nullptr || pri == nullptr) {
        return "FAIL: getAllKey gave " + std::to_string(r);
    }
    const bool fallback = mod == l_mod && pub == l_pub && pri == l_pri;
    return describe(r) + (fallback ? " fallback" : " current") + entries();
}

std::string managed_round_trip(unsigned long)
{
    std::vector<char> hex(300, '\0');
    const int e = http_rsa_encrypt("hello, store", hex.data(), 0, 1);
    std::vector<char> back(100, '\0');
    const int d = http_rsa_decrypt(hex.data(), back.data(), 100, 1);
    if (e == 0 && d == 0 && std::string(back.data()) != "hello, store") {
        return "FAIL: round trip lost the text";
    }
    return "encrypt " + std::to_string(e) + " decrypt " + std::to_string(d) + entries();
}

std::string verify(unsigned long)
{
    const Bytes digest = dctest::pseudo_random_bytes(32, 42);
    const std::vector<unsigned char> sig = fallback_signature(digest.data());
    return describe(rsa_verify(digest.data(), sig.data())) + entries();
}

class StoreFault : public testing::TestWithParam<StoreCase> {};

// Store call n fails, for n = 1, 2, ... until a run meets no failure; each n
// twice, each run in a forked child: the same outcome both times.
void every_store_call_failing_in_turn(const StoreCase &c)
{
    std::vector<std::string> seen;
    for (unsigned long n = 1; n < 64; ++n) {
        std::string outcome[2];
        int reached = 0;
        for (auto &out : outcome) {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            const int rc = in_child([&] {
                close(fds[0]);
                fakestore::reset();
                fakestore::set_entry(kRsaCfgPub, kPub);
                fakestore::set_entry(kRsaCfgPri, kPri);
                fakestore::set_entry(kRsaCfgMod, c.stored ? kMod : "");
                fakestore::fail_call(n);
                std::string s = c.call(n);
                s += fakestore::failed() ? "|failed" : "|clean";
                const bool ok = write(fds[1], s.data(), s.size()) == static_cast<ssize_t>(s.size());
                close(fds[1]);
                return ok ? 0 : 1;
            });
            close(fds[1]);
            out += dctest::read_fd(fds[0]);
            close(fds[0]);
            ASSERT_EQ(rc, 0) << "store call " << n << " failing: the process did not finish";
            EXPECT_EQ(out.rfind("FAIL", 0), std::string::npos) << "store call " << n << ": " << out;
            reached += out.ends_with("|failed") ? 1 : 0;
        }
        EXPECT_EQ(outcome[0], outcome[1]) << "store call " << n << " failing: runs differ";
        seen.push_back(outcome[0]);
        if (reached == 0) {
            break;
        }
        ASSERT_EQ(reached, 2) << "store call " << n;
    }
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const std::string rule = fakestore::name(fakestore::oversize());
        testing::Test::RecordProperty(rule + "_store_call_" + std::to_string(i + 1), seen[i]);
        std::printf("%s, store call %zu failing: %s\n", rule.c_str(), i + 1, seen[i].c_str());
    }
    // Specific results: a read of the stored pair that fails once is made
    // again, and the pair that read gives is used.
    if (std::string(c.name) == "http_rsa_genKeys_stored") {
        ASSERT_EQ(seen.size(), 4U);
        for (const std::string &s : seen) {
            EXPECT_EQ(s.rfind("result 0 pub=010001 mod=fallback|", 0), 0U) << s;
        }
    }
    if (std::string(c.name) == "rsa_verify") {
        // Three reads of the refresh (whose failure does not decide), then
        // the three reads of the check (whose failure gives 0).
        ASSERT_EQ(seen.size(), 7U);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(seen[static_cast<std::size_t>(i)].rfind("result 1", 0), 0U) << seen[i];
        }
        for (int i = 3; i < 6; ++i) {
            EXPECT_EQ(seen[static_cast<std::size_t>(i)].rfind("result 0", 0), 0U) << seen[i];
        }
        EXPECT_EQ(seen[6].rfind("result 1", 0), 0U);
    }
}

// With either rule of the store for an entry that does not fit.
TEST_P(StoreFault, EveryStoreCallFailingInTurn)
{
    for (const fakestore::Oversize rule : fakestore::kOversizeRules) {
        SCOPED_TRACE(fakestore::name(rule));
        fakestore::set_oversize(rule);
        every_store_call_failing_in_turn(GetParam());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Each, StoreFault,
    testing::Values(StoreCase{"http_rsa_genKeys_stored", true, gen_keys},
                    StoreCase{"http_rsa_genKeys_generated", false, gen_keys},
                    StoreCase{"http_rsa_getPubKey_stored", true, get_pub_key},
                    StoreCase{"http_rsa_getPubKey_generated", false, get_pub_key},
                    StoreCase{"http_rsa_getAllKey_stored", true, get_all_key},
                    StoreCase{"http_rsa_getAllKey_generated", false, get_all_key},
                    StoreCase{"http_rsa_encrypt_decrypt", true, managed_round_trip},
                    StoreCase{"rsa_verify", true, verify}),
    [](const testing::TestParamInfo<StoreCase> &i) { return std::string(i.param.name); });

// A new pair whose write to the store fails part way must not leave the
// store holding halves of two pairs: the pair the store gives afterwards
// still decrypts what its public half encrypted. The store holds a 512-bit
// pair; a 1024-bit request generates a new one and writes 419, 420, 421
// (store calls 4, 5, 6 after the three reads), one of which fails.
class TornPairWrite : public testing::TestWithParam<unsigned long> {};

void torn_write_leaves_a_working_pair(unsigned long n)
{
    const int rc = in_child([n] {
        fakestore::reset();
        fakestore::set_entry(kRsaCfgPub, kPub);
        fakestore::set_entry(kRsaCfgPri, kPri);
        fakestore::set_entry(kRsaCfgMod, kMod);
        fakestore::fail_call(n);
        CHILD_CHECK(http_rsa_genKeys(1024) == -1);
        CHILD_CHECK(fakestore::failed());
        fakestore::fail_call(0);
        // The stored pair as the next 512-bit user takes it.
        CHILD_CHECK(http_rsa_genKeys(512) == 0);
        std::vector<char> hex(300, '\0');
        std::vector<char> back(100, '\0');
        CHILD_CHECK(http_rsa_encrypt("torn or whole", hex.data(), 0, 1) == 0);
        const int d = http_rsa_decrypt(hex.data(), back.data(), 100, 1);
        if (d != 0 || std::string(back.data()) != "torn or whole") {
            std::printf("store after the failed write: pri %s, mod %s; decryption %d\n",
                        fakestore::entry(kRsaCfgPri) == kPri ? "old" : "new",
                        fakestore::entry(kRsaCfgMod) == kMod ? "old" : "new", d);
            return 1;
        }
        return 0;
    });
    EXPECT_EQ(rc, 0) << "store call " << n << " failing left a pair that does not decrypt";
}

// With either rule of the store for an entry that does not fit.
TEST_P(TornPairWrite, StoredPairStillWorks)
{
    for (const fakestore::Oversize rule : fakestore::kOversizeRules) {
        SCOPED_TRACE(fakestore::name(rule));
        fakestore::set_oversize(rule);
        torn_write_leaves_a_working_pair(GetParam());
    }
}

std::string torn_name(const testing::TestParamInfo<unsigned long> &i)
{
    static const char *const names[] = {"Pub419", "Pri420", "Mod421"};
    return names[i.param - 4];
}

INSTANTIATE_TEST_SUITE_P(WriteOf, TornPairWrite, testing::Values(4UL, 5UL, 6UL), torn_name);

// ------------------------------------------------------ random device

// Hides /dev behind an empty file system in a private mount namespace.
bool hide_dev()
{
    return private_mounts() && mount("devcrypt-nodev", "/dev", "tmpfs", 0, "size=64k") == 0;
}

TEST(RandomDeviceFault, MissingUrandomGivesMinusOne)
{
    for (int run = 0; run < 2; ++run) {
        const int rc = in_child([] {
            if (!hide_dev()) {
                return kSkip;
            }
            CHILD_CHECK(access("/dev/urandom", F_OK) != 0);
            CHILD_CHECK(http_seq_getSeq() == 0);
            CHILD_CHECK(http_seq_genSeq(1000) == -1);
            CHILD_CHECK(http_seq_genSeq(0) == -1);
            CHILD_CHECK(http_seq_getRandSeq() == -1);
            CHILD_CHECK(http_seq_getSeq() == -1);
            return 0;
        });
        if (rc == kSkip) {
            GTEST_SKIP() << "a private mount namespace is not available here (needs root)";
        }
        EXPECT_EQ(rc, 0) << "run " << run;
    }
}

// Makes getrandom(2) unknown to the process (ENOSYS), so that the entropy
// collector falls back to "/dev/urandom", as on kernels without the call.
bool block_getrandom()
{
#if defined(__NR_getrandom) && (defined(__x86_64__) || defined(__arm__))
#if defined(__x86_64__)
    constexpr unsigned arch = AUDIT_ARCH_X86_64;
#else
    constexpr unsigned arch = AUDIT_ARCH_ARM;
#endif
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                              filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
        return false;
    }
    unsigned char b = 0;
    return syscall(__NR_getrandom, &b, 1, 0) == -1 && errno == ENOSYS;
#else
    return false;
#endif
}

// The generator's seeding without any entropy source: the seeding fails,
// alreadyInit is set all the same, and nothing that needs randomness may go
// ahead on the unseeded generator: a key generated from it would be the same
// in every process.
TEST(RandomDeviceFault, UnseededGeneratorGivesNoKey)
{
    std::string moduli[2];
    for (auto &modulus : moduli) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const int rc = in_child([&] {
            close(fds[0]);
            if (!block_getrandom() || !hide_dev()) {
                return kSkip;
            }
            mbedtls_rsa_context *ctx = rsa_key_new();
            CHILD_CHECK(ctx != nullptr);
            CHILD_CHECK(alreadyInit == 1);
            rsa_key_free(ctx);
            mbedtls_rsa_context *gen = rsa_key_generate(512);
            std::string text = "none";
            if (gen != nullptr) {
                std::vector<char> mod(132), pub(132), pri(132);
                CHILD_CHECK(rsa_export_key(gen, mod.data(), pub.data(), pri.data(), 132) == 0);
                text = mod.data();
                rsa_key_free(gen);
            }
            // PKCS#1 v1.5 encryption draws its padding from the generator.
            mbedtls_rsa_context *k = rsa_key_new();
            CHILD_CHECK(rsa_initial_key(kMod.c_str(), kPub.c_str(), kPri.c_str(), k) == 0);
            std::vector<char> hex(300, '\0');
            const int e = rsa_tmp_encrypt_bypart(reinterpret_cast<const unsigned char *>("x"), 1,
                                                 hex.data(), 0, k, 1, 512);
            rsa_key_free(k);
            text += " encrypt=" + std::to_string(e) + ":" + hex.data();
            const bool ok =
                write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
            close(fds[1]);
            return ok ? 0 : 1;
        });
        close(fds[1]);
        modulus += dctest::read_fd(fds[0]);
        close(fds[0]);
        if (rc == kSkip) {
            GTEST_SKIP() << "cannot take away the entropy sources here (seccomp or a private "
                            "mount namespace is unavailable, as under qemu-user)";
        }
        ASSERT_EQ(rc, 0);
    }
    EXPECT_EQ(moduli[0].rfind("none encrypt=-1:", 0), 0U)
        << "an unseeded generator produced key material: " << moduli[0];
    EXPECT_EQ(moduli[0], moduli[1]) << "runs differ";
}

} // namespace
