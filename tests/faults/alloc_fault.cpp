// SPDX-License-Identifier: Apache-2.0

// Interposing allocator of the fault tests; see alloc_fault.h.
#include "alloc_fault.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <malloc.h>
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

namespace {

using MallocFn = void *(*)(std::size_t);
using CallocFn = void *(*)(std::size_t, std::size_t);
using ReallocFn = void *(*)(void *, std::size_t);
using FreeFn = void (*)(void *);

dcfault::FreeInspector free_inspector = nullptr;

// While frees are watched, every byte of a block that its allocation hands
// out unwritten is overwritten first, so what the inspector sees in a block
// is what was written into it since, never what an earlier owner of the
// memory left there.
constexpr unsigned char kFill = 0xA5;

void fill_from(void *p, std::size_t from)
{
    if (free_inspector == nullptr || p == nullptr) {
        return;
    }
    const std::size_t size = malloc_usable_size(p);
    if (from < size) {
        std::memset(static_cast<unsigned char *>(p) + from, kFill, size - from);
    }
}

MallocFn next_malloc = nullptr;
CallocFn next_calloc = nullptr;
ReallocFn next_realloc = nullptr;
FreeFn next_free = nullptr;

// dlsym may allocate while the next definitions are being looked up; those
// requests are served from a small static arena that is never freed.
alignas(std::max_align_t) unsigned char arena[8192];
std::size_t arena_used = 0;
bool resolving = false;

bool in_arena(const void *p)
{
    const auto *b = static_cast<const unsigned char *>(p);
    return b >= arena && b < arena + sizeof arena;
}

void *arena_alloc(std::size_t n)
{
    const std::size_t a = alignof(std::max_align_t);
    const std::size_t size = (n + a - 1) / a * a;
    if (arena_used + size > sizeof arena) {
        return nullptr;
    }
    void *p = arena + arena_used;
    arena_used += size;
    return p; // static storage: already zero
}

void resolve()
{
    if (next_malloc != nullptr || resolving) {
        return;
    }
    resolving = true;
    next_calloc = reinterpret_cast<CallocFn>(dlsym(RTLD_NEXT, "calloc"));
    next_realloc = reinterpret_cast<ReallocFn>(dlsym(RTLD_NEXT, "realloc"));
    next_free = reinterpret_cast<FreeFn>(dlsym(RTLD_NEXT, "free"));
    next_malloc = reinterpret_cast<MallocFn>(dlsym(RTLD_NEXT, "malloc"));
    resolving = false;
}

// Armed state.
bool armed = false; // counting and failing
bool tracking = false;
unsigned long fail_at = 0;
unsigned long fail_run = 1;
unsigned long fail_also = 0;
unsigned long count = 0;
bool injected = false;

// Open-addressing set of the blocks allocated while tracking.
constexpr std::size_t kSlots = 1 << 14;
void *slots[kSlots];
unsigned long live = 0;
void *const kTomb = reinterpret_cast<void *>(1);

std::size_t slot_of(const void *p)
{
    auto v = reinterpret_cast<std::uintptr_t>(p);
    v ^= v >> 17;
    v *= 0x9E3779B1U;
    return static_cast<std::size_t>(v) & (kSlots - 1);
}

void track(void *p)
{
    if (!tracking || p == nullptr) {
        return;
    }
    for (std::size_t i = slot_of(p), k = 0; k < kSlots; i = (i + 1) & (kSlots - 1), ++k) {
        if (slots[i] == nullptr || slots[i] == kTomb) {
            slots[i] = p;
            ++live;
            return;
        }
    }
}

void untrack(void *p)
{
    if (!tracking || p == nullptr) {
        return;
    }
    for (std::size_t i = slot_of(p), k = 0; k < kSlots; i = (i + 1) & (kSlots - 1), ++k) {
        if (slots[i] == nullptr) {
            return;
        }
        if (slots[i] == p) {
            slots[i] = kTomb;
            --live;
            return;
        }
    }
}

// True when this allocation is to fail.
bool refuse()
{
    if (!armed) {
        return false;
    }
    ++count;
    if ((fail_at != 0 && count >= fail_at && count - fail_at < fail_run) ||
        (fail_also != 0 && count == fail_also)) {
        injected = true;
        return true;
    }
    return false;
}

} // namespace

#ifndef DCFAULT_UNAVAILABLE

extern "C" {

void *malloc(std::size_t n)
{
    resolve();
    if (next_malloc == nullptr) {
        return arena_alloc(n);
    }
    if (refuse()) {
        return nullptr;
    }
    void *p = next_malloc(n);
    track(p);
    fill_from(p, 0);
    return p;
}

void *calloc(std::size_t n, std::size_t size)
{
    resolve();
    if (next_calloc == nullptr) {
        return (size != 0 && n > SIZE_MAX / size) ? nullptr : arena_alloc(n * size);
    }
    if (refuse()) {
        return nullptr;
    }
    void *p = next_calloc(n, size);
    track(p);
    return p;
}

void *realloc(void *old, std::size_t n)
{
    resolve();
    if (in_arena(old) || next_realloc == nullptr) {
        void *p = malloc(n);
        if (p != nullptr && old != nullptr) {
            const auto *b = static_cast<const unsigned char *>(old);
            std::size_t avail = sizeof arena - static_cast<std::size_t>(b - arena);
            std::memcpy(p, old, n < avail ? n : avail);
        }
        return p;
    }
    if (n != 0 && refuse()) {
        return nullptr; // the old block stays as it was
    }
    // The old block's bytes are moved; only what lies beyond them is new.
    const std::size_t kept = old != nullptr ? malloc_usable_size(old) : 0;
    void *p = next_realloc(old, n);
    if (p != nullptr || n == 0) {
        untrack(old);
        track(p);
    }
    fill_from(p, kept);
    return p;
}

void free(void *p)
{
    if (p == nullptr || in_arena(p)) {
        return;
    }
    resolve();
    untrack(p);
    if (free_inspector != nullptr) {
        free_inspector(p, malloc_usable_size(p));
    }
    next_free(p);
}

} // extern "C"

#endif // DCFAULT_UNAVAILABLE

namespace dcfault {

void watch_frees(FreeInspector inspect) noexcept
{
    free_inspector = inspect;
}

bool available() noexcept
{
#ifdef DCFAULT_UNAVAILABLE
    return false;
#else
    // Through a volatile pointer, so that the call cannot be folded away.
    void *(*volatile alloc)(std::size_t) = &::malloc;
    arm(1);
    void *p = alloc(32);
    stop_failing();
    live_blocks();
    if (p != nullptr) {
        std::free(p);
        return false;
    }
    return true;
#endif
}

bool under_valgrind() noexcept
{
#ifdef RUNNING_ON_VALGRIND
    return RUNNING_ON_VALGRIND != 0;
#else
    return false;
#endif
}

void arm(unsigned long nth, unsigned long run) noexcept
{
    fail_run = run == 0 ? 1 : run;
    std::memset(slots, 0, sizeof slots);
    live = 0;
    count = 0;
    injected = false;
    fail_at = nth;
    fail_also = 0;
    tracking = true;
    armed = true;
}

void also_fail(unsigned long mth) noexcept
{
    fail_also = mth;
}

Outcome stop_failing() noexcept
{
    armed = false;
    return {injected, count};
}

unsigned long live_blocks() noexcept
{
    armed = false;
    tracking = false;
    return live;
}

} // namespace dcfault
