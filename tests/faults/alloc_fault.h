// SPDX-License-Identifier: Apache-2.0

// Allocation fault injection for the test programs. alloc_fault.cpp defines
// malloc, calloc, realloc and free in the test executable itself, which
// interposes them for every shared library the program loads (libdevcrypt,
// libmbedcrypto, the C++ runtime); each forwards to the next definition (the
// C library's, the sanitizer's or valgrind's). While armed, the nth
// allocation returns null, and every block allocated since arming is tracked
// until it is freed, so a test can tell what a call left behind.
#ifndef DEVCRYPT_ALLOC_FAULT_H
#define DEVCRYPT_ALLOC_FAULT_H

#include <cstddef>

namespace dcfault {

// False where the injector cannot be linked into this build (a sanitizer
// runtime linked statically into the program owns malloc); tests skip then.
bool available() noexcept;
// True when the program runs under valgrind.
bool under_valgrind() noexcept;

// Starts counting and tracking; allocation number nth (1-based) from now on
// fails, and the run - 1 allocations after it too. nth == 0 counts and
// tracks without failing anything.
void arm(unsigned long nth, unsigned long run = 1) noexcept;

// After arm: allocation number mth (counted from arming too) fails as well,
// so that two separate allocations of one call fail.
void also_fail(unsigned long mth) noexcept;

struct Outcome {
    bool injected;             // the nth allocation was reached and refused
    unsigned long allocations; // allocations attempted since arming
};
// Stops failing allocations (tracking goes on) and reports what happened.
Outcome stop_failing() noexcept;

// Stops tracking; returns the number of blocks allocated since arming that
// have not been freed.
unsigned long live_blocks() noexcept;

// While set, inspect(block, usable size) sees every block just before it is
// freed; null stops it. inspect must neither allocate nor free. Blocks handed
// out meanwhile are filled with a pattern first (calloc's with zeros), so
// their contents at the free are what the program wrote into them.
using FreeInspector = void (*)(const void *block, std::size_t size);
void watch_frees(FreeInspector inspect) noexcept;

// Runs op with allocations nth .. nth + run - 1 failing; the others succeed.
template <typename Op> Outcome with_nth_failing(unsigned long nth, unsigned long run, Op &&op)
{
    arm(nth, run);
    op();
    return stop_failing();
}

} // namespace dcfault

#endif // DEVCRYPT_ALLOC_FAULT_H
