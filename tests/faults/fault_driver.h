// SPDX-License-Identifier: Apache-2.0

// Drives a call with every one of its heap allocations failing in turn.
#ifndef DEVCRYPT_FAULT_DRIVER_H
#define DEVCRYPT_FAULT_DRIVER_H

#include "alloc_fault.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace dcfault {

using dctest::PrintTo;

// One attempt: the nth allocation of the call fails. The attempt sets up,
// makes the call through run(), checks the result for the injected or the
// clean case, and releases whatever the call handed over.
class Attempt {
public:
    Attempt(unsigned long nth, unsigned long run) : nth_(nth), run_(run) {}
    template <typename Op> void run(Op &&op)
    {
        outcome_ = with_nth_failing(nth_, run_, std::forward<Op>(op));
        ran_ = true;
    }
    // True when the call met the failing allocation.
    bool injected() const { return outcome_.injected; }
    bool ran() const { return ran_; }
    unsigned long nth() const { return nth_; }
    unsigned long allocations() const { return outcome_.allocations; }

private:
    unsigned long nth_;
    unsigned long run_;
    Outcome outcome_{false, 0};
    bool ran_ = false;
};

struct Case {
    std::string name;
    std::function<void(Attempt &)> attempt;
    // Blocks the call may legitimately leave allocated (texts the library
    // keeps for the life of the process).
    unsigned long may_keep = 0;
    // Each attempt in a forked child, so every attempt starts from the
    // process-wide state the sweep started from.
    bool fresh_process = false;
    // Above this n only every stride-th allocation is failed (calls with
    // thousands of allocations, such as key generation).
    unsigned long every_up_to = 0;
    // Consecutive allocations failed from the nth on.
    unsigned long run = 1;
};

inline const char *unavailable_reason()
{
    return under_valgrind()
               ? "valgrind replaces malloc in the program itself, so the injector cannot sit "
                 "there; the sanitizer build runs these sweeps under LeakSanitizer"
               : "the allocation injector cannot interpose malloc in this build (a sanitizer "
                 "runtime linked statically into the program owns it)";
}

using dctest::case_name;

// One attempt and its leak check; true when the call ran clean (no
// allocation failed), which ends the sweep.
inline bool one_attempt(const Case &c, unsigned long n, std::string *why)
{
    Attempt a(n, c.run);
    c.attempt(a);
    const unsigned long live = live_blocks();
    if (!a.ran()) {
        *why = "the attempt did not make its call";
        return true;
    }
    EXPECT_LE(live, c.may_keep) << "blocks left allocated with allocation " << n << " failing"
                                << (a.injected() ? "" : " (clean run)");
    return !a.injected();
}

inline void sweep(const Case &c)
{
    if (!available()) {
        GTEST_SKIP() << unavailable_reason();
    }
    constexpr unsigned long kLimit = 200000;
    unsigned long n = 1;
    for (; n < kLimit; n += (c.every_up_to != 0 && n > c.every_up_to) ? n / 64 : 1) {
        std::string why;
        bool clean = false;
        if (c.fresh_process) {
            const int rc = dctest::in_child([&c, n, &why] {
                const bool done = one_attempt(c, n, &why);
                return testing::Test::HasFailure() ? 3 : (done ? 0 : 1);
            });
            ASSERT_TRUE(rc == 0 || rc == 1 || rc == 3) << "attempt " << n << " died, status " << rc;
            ASSERT_NE(rc, 3) << "attempt " << n << " failed its checks";
            clean = rc == 0;
        } else {
            clean = one_attempt(c, n, &why);
            ASSERT_TRUE(why.empty()) << why;
            if (testing::Test::HasFailure()) {
                ADD_FAILURE() << "stopped at allocation " << n;
                return;
            }
        }
        if (clean) {
            break;
        }
    }
    EXPECT_LT(n, kLimit) << "the call never ran clean";
    std::printf("%s: clean with allocation %lu failing, i.e. after %lu allocations\n",
                c.name.c_str(), n, n - 1);
}

} // namespace dcfault

#endif // DEVCRYPT_FAULT_DRIVER_H
