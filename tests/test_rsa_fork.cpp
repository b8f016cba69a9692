// SPDX-License-Identifier: Apache-2.0

// The shared generator across fork(): children of one parent draw streams of
// their own (keys, PKCS #1 v1.5 padding), whether the library or the caller
// seeded the generator, and a child forked while other threads of the parent
// draw does not hang on its first draw.
#include "devcrypt.h"
#include "internal/owners.h"
#include "test_support.h"

#include <gtest/gtest.h>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using dctest::PrintTo;

// Long enough for a slow emulated child on a loaded machine; a child that
// has not finished by then counts as hung.
constexpr auto kChildDeadline = 60s;

const std::string kMessage = "one message, padded in each child";

using dctest::ForkKind;

// Whether a page marked MADV_WIPEONFORK reaches a child made by the bare
// system call empty, as the kernel does. An emulator may accept the advice
// and ignore it (qemu's user mode does): a child made without the fork
// handlers then cannot tell it runs in another process.
bool children_get_wiped_pages()
{
    const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void *page = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        return false;
    }
    auto *mark = static_cast<unsigned char *>(page);
    bool wiped = false;
    if (::madvise(page, size, MADV_WIPEONFORK) == 0) {
        *mark = 1;
        wiped = dctest::in_child([mark] { return *mark == 0 ? 0 : 1; },
                                 {ForkKind::Syscall, kChildDeadline}) == 0;
    } else {
        wiped = true; // no such advice: the library compares the pid instead
    }
    (void)::munmap(page, size);
    return wiped;
}

// Runs draw in a child made the given way; what it drew, or nothing when the
// child failed or hung (it is then killed).
std::optional<std::string> drawn_in_child(ForkKind kind, std::optional<std::string> (*draw)())
{
    std::string out;
    const int rc = dctest::in_child(
        [draw](std::string &report) {
            const std::optional<std::string> got = draw();
            report = got.value_or("");
            return got ? 0 : 1;
        },
        &out, {kind, kChildDeadline});
    if (rc != 0) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> generated_modulus()
{
    const devcrypt::RsaKeyPtr key(rsa_key_generate(512));
    std::array<char, 132> mod{};
    std::array<char, 132> pub{};
    std::array<char, 132> pri{};
    if (!key || rsa_export_key(key.get(), mod.data(), pub.data(), pri.data(), 132) != 0) {
        return std::nullopt;
    }
    return std::string(mod.data());
}

devcrypt::RsaKeyPtr fallback_key()
{
    devcrypt::RsaKeyPtr key(rsa_key_new());
    if (key &&
        rsa_initial_key(RSA_FALLBACK_MOD_TEXT, "010001", RSA_FALLBACK_PRI_TEXT, key.get()) != 0) {
        key.reset();
    }
    return key;
}

// kMessage under PKCS #1 v1.5 with the fallback pair, as hex text; checked
// to decrypt back to kMessage.
std::optional<std::string> padded_message()
{
    const devcrypt::RsaKeyPtr key = fallback_key();
    std::array<char, 129> hex{};
    std::array<char, 65> back{};
    if (!key ||
        rsa_tmp_encrypt_bypart(reinterpret_cast<const unsigned char *>(kMessage.data()),
                               static_cast<int>(kMessage.size()), hex.data(), 0, key.get(), 1,
                               512) != 0 ||
        rsa_tmp_decrypt_bypart(hex.data(), 128, back.data(), 65, key.get(), 1, 512) != 0 ||
        kMessage != back.data()) {
        return std::nullopt;
    }
    return std::string(hex.data());
}

struct SiblingCase {
    const char *name;
    std::optional<std::string> (*draw)();
    ForkKind kind;
};

class ForkedSiblings : public testing::TestWithParam<SiblingCase> {};

// The parent has seeded the generator and drawn from it before it forks, as
// a daemon that forks workers after its start-up does.
TEST_P(ForkedSiblings, DrawStreamsOfTheirOwn)
{
    const SiblingCase &c = GetParam();
    if (c.kind == ForkKind::Syscall && !dctest::have_bare_fork()) {
        GTEST_SKIP() << "this system has no bare fork system call";
    }
    if (c.kind == ForkKind::Syscall && !children_get_wiped_pages()) {
        GTEST_SKIP() << "this emulator keeps MADV_WIPEONFORK pages in a child";
    }
    const std::optional<std::string> before = c.draw();
    ASSERT_TRUE(before);
    const std::optional<std::string> a = drawn_in_child(c.kind, c.draw);
    const std::optional<std::string> b = drawn_in_child(c.kind, c.draw);
    ASSERT_TRUE(a && b) << "a child failed or hung";
    EXPECT_NE(*a, *b);
    EXPECT_NE(*a, *before);
    // The parent's own stream goes on as well, unlike either child's.
    const std::optional<std::string> after = c.draw();
    ASSERT_TRUE(after);
    EXPECT_NE(*after, *a);
    EXPECT_NE(*after, *b);
}

const SiblingCase kSiblingCases[] = {
    {"GeneratedKeys", generated_modulus, ForkKind::Libc},
    {"Pkcs1Ciphertexts", padded_message, ForkKind::Libc},
    {"GeneratedKeysWithoutForkHandlers", generated_modulus, ForkKind::Syscall},
    {"Pkcs1CiphertextsWithoutForkHandlers", padded_message, ForkKind::Syscall},
};

INSTANTIATE_TEST_SUITE_P(Fork, ForkedSiblings, testing::ValuesIn(kSiblingCases), dctest::case_name);

// A caller that seeds ctr_drbg itself over the exported collector and forks
// before any call of the library: nothing has marked the stream yet, so each
// child meets the library's first seeding check on its own, and each must
// draw apart from its siblings and from the parent.
class CallerSeededThenForked : public testing::TestWithParam<SiblingCase> {};

TEST_P(CallerSeededThenForked, ChildrenDrawApart)
{
    DCTEST_FRESH_PROCESS();
    const SiblingCase &c = GetParam();
    if (c.kind == ForkKind::Syscall && !dctest::have_bare_fork()) {
        GTEST_SKIP() << "this system has no bare fork system call";
    }
    ASSERT_EQ(alreadyInit, 0);
    constexpr std::array<unsigned char, 6> kCallerPersonalisation = {'c', 'a', 'l', 'l', 'e', 'r'};
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&ctr_drbg);
    ASSERT_EQ(mbedtls_ctr_drbg_seed(&ctr_drbg, mbedtls_entropy_func, &entropy,
                                    kCallerPersonalisation.data(), kCallerPersonalisation.size()),
              0);
    alreadyInit = 1;

    // Each child is forked before the parent has made any call of the
    // library, so each meets the first seeding check on its own.
    constexpr int kChildren = 4;
    std::vector<std::string> drawn;
    for (int i = 0; i < kChildren; ++i) {
        const std::optional<std::string> out = drawn_in_child(c.kind, c.draw);
        ASSERT_TRUE(out) << "a child failed or hung";
        drawn.push_back(*out);
    }
    const std::optional<std::string> parent = c.draw();
    ASSERT_TRUE(parent);
    drawn.push_back(*parent);
    EXPECT_EQ(std::set<std::string>(drawn.begin(), drawn.end()).size(), drawn.size())
        << "two processes drew the same stream";
}

const SiblingCase kCallerSeededCases[] = {
    {"GeneratedKeys", generated_modulus, ForkKind::Libc},
    {"Pkcs1Ciphertexts", padded_message, ForkKind::Libc},
    {"GeneratedKeysWithoutForkHandlers", generated_modulus, ForkKind::Syscall},
};

INSTANTIATE_TEST_SUITE_P(Fork, CallerSeededThenForked, testing::ValuesIn(kCallerSeededCases),
                         dctest::case_name);

// Children forked while four threads of the parent draw (one draw per
// padding byte, so the generator's lock is held most of the time): each
// child makes its own first draw and exits, within the deadline.
TEST(ForkWhileDrawing, NoChildHangs)
{
#ifdef RUNNING_ON_VALGRIND
    if (RUNNING_ON_VALGRIND != 0) {
        // memcheck runs one thread at a time (500 forks take minutes), and in
        // each child it reports the blocks of the threads left behind as lost.
        GTEST_SKIP() << "not under valgrind; the other builds run it";
    }
#endif
#ifdef __SANITIZE_ADDRESS__
    // This AddressSanitizer's allocator takes no lock around fork(): a child
    // forked while a drawing thread allocates hangs in the sanitizer's malloc.
    GTEST_SKIP() << "not under AddressSanitizer; the other builds run it";
#endif
    constexpr int kDrawers = 4;
    constexpr int kForks = 500;
    std::atomic<bool> stop{false};
    std::atomic<int> failed_draws{0};
    std::vector<std::thread> drawers;
    drawers.reserve(kDrawers);
    for (int t = 0; t < kDrawers; ++t) {
        drawers.emplace_back([&] {
            const devcrypt::RsaKeyPtr key = fallback_key();
            std::array<char, 129> hex{};
            while (!stop.load()) {
                hex[0] = '\0';
                if (!key ||
                    rsa_tmp_encrypt_bypart(reinterpret_cast<const unsigned char *>(kMessage.data()),
                                           static_cast<int>(kMessage.size()), hex.data(), 0,
                                           key.get(), 1, 512) != 0) {
                    failed_draws.fetch_add(1);
                }
            }
        });
    }
    int hung_or_failed = 0;
    for (int i = 0; i < kForks && hung_or_failed == 0; ++i) {
        if (!drawn_in_child(ForkKind::Libc, padded_message)) {
            ++hung_or_failed;
            ADD_FAILURE() << "child " << i << " hung or failed";
        }
    }
    stop.store(true);
    for (auto &t : drawers) {
        t.join();
    }
    EXPECT_EQ(failed_draws.load(), 0);
}

} // namespace
