// SPDX-License-Identifier: Apache-2.0

// In-memory configuration store for tests; see fake_store.h.
#include "fake_store.h"

#include "internal/store_entries.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <stdexcept>

namespace {

// Serves the library's configuration reads and writes from one static state. Each call first
// counts itself against the failure settings, then uses the entry table, logs its outcome, and
// last runs a hook that is due. The fakestore functions set up and inspect that same state,
// without locks, so tests must not use it from several threads at once. A listener provisions it
// before each test, so no setting passes from one test to the next.
struct Entry {
    int id = 0;
    std::size_t len = 0;
    std::array<char, 4096> text{};
};

// Fixed storage only: the store is called from inside library calls whose
// heap allocations the tests make fail.
struct State {
    std::array<Entry, 8> entries{};
    // Slots below this index are live; they fill in order of first use and are given back only by
    // provision.
    std::size_t used = 0;
    fakestore::Oversize oversize = fakestore::Oversize::Fail;
    bool fail_reads = false;
    bool fail_writes = false;
    int read_countdown = 0;
    int write_countdown = 0;
    int hook_countdown = 0;
    void (*hook)() = nullptr;
    unsigned long calls_since = 0;
    unsigned long fail_at = 0;
    bool fail_sticky = false;
    unsigned long fail_run = 1;
    int read_hook_countdown = 0;
    void (*read_hook)() = nullptr;
    bool reached = false;
    std::array<fakestore::Call, 256> log{};
    std::size_t logged = 0;
    bool log_overflowed = false;
};

State state;

Entry *find(int id)
{
    for (std::size_t i = 0; i < state.used; ++i) {
        if (state.entries[i].id == id) {
            return &state.entries[i];
        }
    }
    return nullptr;
}

bool store(int id, const char *text, std::size_t len)
{
    Entry *e = find(id);
    if (e == nullptr) {
        if (state.used == state.entries.size()) {
            return false;
        }
        e = &state.entries[state.used++];
        e->id = id;
    }
    // The longest text is 4095 characters, which leaves one byte of the slot unused. A longer one
    // leaves an existing entry's text as it was.
    if (len >= e->text.size()) {
        return false;
    }
    std::memcpy(e->text.data(), text, len);
    e->len = len;
    return true;
}

// True when this call is the one the countdown selects.
bool counted_out(int &countdown)
{
    // A countdown of 2 goes to 1 on the first call, to 0 with true on the second, and then stays
    // at 0, so it fires once.
    if (countdown <= 0) {
        return false;
    }
    return --countdown == 0;
}

// True when fail_call's choice refuses this call.
bool refused_by_number()
{
    ++state.calls_since;
    const unsigned long n = state.calls_since;
    // With fail_at 3 and fail_run 2, calls 3 and 4 are refused and 5 passes. Testing n >= fail_at
    // first keeps the unsigned difference from wrapping.
    if (state.fail_at != 0 && n >= state.fail_at &&
        (state.fail_sticky || n - state.fail_at < state.fail_run)) {
        state.reached = true;
        return true;
    }
    return false;
}

void log_call(char op, int id, bool ok)
{
    if (state.logged == state.log.size()) {
        state.log_overflowed = true;
        return;
    }
    state.log[state.logged++] = {op, id, ok};
}

void provision()
{
    const fakestore::Oversize rule = state.oversize;
    state = State{};
    state.oversize = rule;
    // The entries must exist even though they are empty: a read of an id that is not in the table
    // fails.
    for (const int id : {devcrypt::kRsaCfgPub, devcrypt::kRsaCfgPri, devcrypt::kRsaCfgMod}) {
        store(id, "", 0);
    }
}

// Between tests: a provisioned store that fails reads of what does not fit.
class ResetBeforeEachTest : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo &) override
    {
        // provision keeps the current rule, so the default has to be set here.
        state.oversize = fakestore::Oversize::Fail;
        provision();
    }
};

// GoogleTest owns and deletes the listeners it is given.
const bool reset_registered = [] {
    provision();
    testing::UnitTest::GetInstance()->listeners().Append(new ResetBeforeEachTest);
    return true;
}();

} // namespace

namespace fakestore {

const char *name(Oversize rule)
{
    return rule == Oversize::Fail ? "OversizeFails" : "OversizeTruncated";
}

void reset()
{
    provision();
}

void set_oversize(Oversize rule)
{
    state.oversize = rule;
}

Oversize oversize()
{
    return state.oversize;
}

void set_entry(int id, std::string_view text)
{
    if (!store(id, text.data(), text.size())) {
        throw std::length_error("the fake store has no room for entry " + std::to_string(id));
    }
}

std::string entry(int id)
{
    const Entry *e = find(id);
    return e == nullptr ? std::string() : std::string(e->text.data(), e->len);
}

void fail_reads(bool on)
{
    state.fail_reads = on;
}

void fail_writes(bool on)
{
    state.fail_writes = on;
}

void fail_read_call(int n)
{
    state.read_countdown = n;
}

void fail_write_call(int n)
{
    state.write_countdown = n;
}

void fail_call(unsigned long n, bool sticky)
{
    state.calls_since = 0;
    state.fail_at = n;
    state.fail_sticky = sticky;
    state.fail_run = 1;
    state.reached = false;
}

void fail_calls(unsigned long n, unsigned long count)
{
    // fail_call sets fail_run to 1, so the count has to be stored after it.
    fail_call(n);
    state.fail_run = count;
}

void after_read_call(int n, void (*then)())
{
    state.read_hook_countdown = n;
    state.read_hook = then;
}

bool failed()
{
    return state.reached;
}

void after_write_call(int n, void (*then)())
{
    state.hook_countdown = n;
    state.hook = then;
}

std::span<const Call> calls()
{
    // The span looks into the live log: calls logged after clear_calls overwrite what an older
    // span shows.
    return {state.log.data(), state.logged};
}

void clear_calls()
{
    state.logged = 0;
    state.log_overflowed = false;
}

std::vector<int> ids(char op)
{
    if (state.log_overflowed) {
        throw std::length_error("more store calls than the fake store's log holds");
    }
    std::vector<int> out;
    for (const Call &c : calls()) {
        if (c.op == op) {
            out.push_back(c.id);
        }
    }
    return out;
}

} // namespace fakestore

extern "C" __attribute__((visibility("default"))) int get_config_data(int id, char *buf, int size)
{
    // Both counters advance before any condition is tested; inside the && chain below, a short
    // circuit could skip one and shift which call fails.
    const bool numbered = refused_by_number();
    const bool nth = counted_out(state.read_countdown);
    const Entry *e = find(id);
    bool ok = !numbered && !state.fail_reads && !nth && buf != nullptr && size > 0 && e != nullptr;
    // One byte is kept for the NUL. With an entry of 12 characters and size 10, room is 9: Fail
    // returns -1 and leaves buf untouched, Truncate copies 9 characters and returns 0.
    const auto room = static_cast<std::size_t>(size > 0 ? size - 1 : 0);
    ok = ok && (e->len <= room || state.oversize == fakestore::Oversize::Truncate);
    if (ok) {
        const std::size_t n = e->len <= room ? e->len : room;
        std::memcpy(buf, e->text.data(), n);
        buf[n] = '\0';
    }
    log_call('r', id, ok);
    // The countdown is already 0 when the hook runs, so reads made by the hook do not set it off
    // again. The copy is done by then, so a store write in the hook shows only in later reads.
    if (counted_out(state.read_hook_countdown) && state.read_hook != nullptr) {
        state.read_hook();
    }
    return ok ? 0 : -1;
}

extern "C" __attribute__((visibility("default"))) int set_config_data_temp(int id, const char *text,
                                                                           int len)
{
    const bool numbered = refused_by_number();
    const bool nth = counted_out(state.write_countdown);
    // store comes last in the chain, so a write refused by a failure setting leaves the table
    // alone.
    const bool ok = !numbered && !state.fail_writes && !nth && text != nullptr && len >= 0 &&
                    store(id, text, static_cast<std::size_t>(len));
    log_call('w', id, ok);
    // The hook is due by call number alone and runs after a failed write too.
    if (counted_out(state.hook_countdown) && state.hook != nullptr) {
        state.hook();
    }
    return ok ? 0 : -1;
}
