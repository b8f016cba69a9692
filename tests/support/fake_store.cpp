// SPDX-License-Identifier: Apache-2.0

// In-memory configuration store for tests; see fake_store.h.
#include "fake_store.h"

#include "internal/store_entries.h"

#include <cstring>
#include <functional>
#include <map>
#include <utility>

namespace {

// The three entries exist but are empty, which differs from a missing one: reading an empty entry
// succeeds and gives "", reading an unknown id fails.
struct State {
    std::map<int, std::string> entries{
        {devcrypt::kRsaCfgPub, ""}, {devcrypt::kRsaCfgPri, ""}, {devcrypt::kRsaCfgMod, ""}};
    bool fail_reads = false;
    bool fail_writes = false;
    int read_countdown = 0;
    int write_countdown = 0;
    int hook_countdown = 0;
    std::function<void()> hook;
    std::vector<fakestore::Call> calls;
};

State &state()
{
    static State s;
    return s;
}

// True when this call is the one the countdown selects.
bool counted_out(int &countdown)
{
    if (countdown <= 0) {
        return false;
    }
    // Selects one call and then stays off. Starting at 2, the first call leaves 1 and returns
    // false, the second reaches 0 and returns true, and later calls stop at the test above.
    return --countdown == 0;
}

} // namespace

namespace fakestore {

void reset()
{
    // Replacing the whole state also drops a pending hook, the countdowns and the log, so nothing
    // carries over between tests.
    state() = State{};
}

void set_entry(int id, const std::string &text)
{
    state().entries[id] = text;
}

std::string entry(int id)
{
    const auto it = state().entries.find(id);
    return it == state().entries.end() ? std::string() : it->second;
}

void fail_reads(bool on)
{
    state().fail_reads = on;
}

void fail_writes(bool on)
{
    state().fail_writes = on;
}

void fail_read_call(int n)
{
    state().read_countdown = n;
}

void fail_write_call(int n)
{
    state().write_countdown = n;
}

void after_write_call(int n, std::function<void()> then)
{
    state().hook_countdown = n;
    state().hook = std::move(then);
}

const std::vector<Call> &calls()
{
    // This is the live log, not a copy: later store calls add to it, and reset or clear_calls
    // empties it.
    return state().calls;
}

void clear_calls()
{
    state().calls.clear();
}

std::vector<int> ids(char op)
{
    std::vector<int> out;
    for (const auto &c : state().calls) {
        if (c.op == op) {
            out.push_back(c.id);
        }
    }
    return out;
}

} // namespace fakestore

// Same rules as the stand-in: a read fails when the entry does not exist or
// its text and NUL do not fit, and then leaves the buffer untouched.
extern "C" int get_config_data(int id, char *buf, int size)
{
    State &s = state();
    // Counted before the other checks, so a call that fails for another reason still uses up one
    // step.
    const bool nth = counted_out(s.read_countdown);
    bool ok = !s.fail_reads && !nth && buf != nullptr && size > 0;
    const auto it = s.entries.find(id);
    // The text needs one more place for its NUL: 5 characters fit a size of 6 but not 5.
    ok = ok && it != s.entries.end() && it->second.size() + 1 <= static_cast<unsigned>(size);
    if (ok) {
        std::memcpy(buf, it->second.c_str(), it->second.size() + 1);
    }
    s.calls.push_back({'r', id, ok});
    return ok ? 0 : -1;
}

extern "C" int set_config_data_temp(int id, const char *text, int len)
{
    State &s = state();
    const bool nth = counted_out(s.write_countdown);
    const bool ok = !s.fail_writes && !nth && text != nullptr && len >= 0;
    if (ok) {
        // Takes exactly len bytes, so no NUL is needed, and creates the entry if it is missing.
        s.entries[id] = std::string(text, static_cast<std::size_t>(len));
    }
    s.calls.push_back({'w', id, ok});
    // Runs after the write is stored and logged, so the hook sees both. The countdown is already 0
    // by then, so a write made inside the hook does not start it again. Failed writes count too.
    if (counted_out(s.hook_countdown) && s.hook) {
        s.hook();
    }
    return ok ? 0 : -1;
}
