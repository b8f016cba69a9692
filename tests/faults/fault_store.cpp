// SPDX-License-Identifier: Apache-2.0

// In-memory configuration store of the fault tests; see fault_store.h.
#include "fault_store.h"

#include <algorithm>
#include <cstring>

namespace {

// Fixed storage: the store is called from inside library calls whose heap
// allocations the tests make fail, so it allocates nothing itself.
struct Entry {
    int id;
    std::size_t len;
    char text[4096];
};
constexpr std::size_t kEntries = 8;
Entry table[kEntries];
std::size_t used = 0;

// Only the first `used` slots are searched; slots beyond them may still hold text from before a
// reset. An unknown id gives nullptr.
Entry *find(int id)
{
    for (std::size_t i = 0; i < used; ++i) {
        if (table[i].id == id) {
            return &table[i];
        }
    }
    return nullptr;
}

bool store(int id, const char *text, std::size_t len)
{
    Entry *e = find(id);
    if (e == nullptr) {
        if (used == kEntries) {
            return false;
        }
        e = &table[used++];
        e->id = id;
    }
    if (len >= sizeof e->text) {
        return false;
    }
    std::memcpy(e->text, text, len);
    e->len = len;
    return true;
}
unsigned long call_count = 0;
unsigned long fail_at = 0;
bool fail_sticky = false;
bool reached = false;

bool refuse()
{
    ++call_count;
    // Counting comes first, so the first call is number 1 and 0 can mean off. With fail_at 3, call
    // 3 alone is refused; when sticky, calls 4, 5 and later are refused too.
    if (fail_at != 0 && (call_count == fail_at || (fail_sticky && call_count > fail_at))) {
        reached = true;
        return true;
    }
    return false;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int get_config_data(int id, char *buf, int size)
{
    // Asked before the arguments are checked, so a call with a bad id or buffer still uses up a
    // number.
    if (refuse()) {
        return -1;
    }
    const Entry *e = find(id);
    if (e == nullptr || buf == nullptr || size <= 0) {
        return -1;
    }
    // One byte is kept for the terminator: with size 128, at most 127 bytes are copied. A longer
    // text is cut short and the call still returns 0.
    const std::size_t n = std::min(e->len, static_cast<std::size_t>(size) - 1);
    std::memcpy(buf, e->text, n);
    buf[n] = '\0';
    return 0;
}

extern "C" __attribute__((visibility("default"))) int set_config_data_temp(int id, const char *text,
                                                                           int len)
{
    if (refuse()) {
        return -1;
    }
    if (text == nullptr || len < 0) {
        return -1;
    }
    return store(id, text, static_cast<std::size_t>(len)) ? 0 : -1;
}

namespace dcstore {

void reset()
{
    // Setting `used` to 0 is enough to empty the table; store() writes the id again when it takes
    // a slot.
    used = 0;
    call_count = 0;
    fail_at = 0;
    fail_sticky = false;
    reached = false;
}

void put(int id, const std::string &text)
{
    store(id, text.data(), text.size());
}

std::string get(int id)
{
    const Entry *e = find(id);
    return e == nullptr ? "<none>" : std::string(e->text, e->len);
}

void fail_call(unsigned long nth, bool sticky)
{
    // Numbering starts again here, so `nth` counts from this call on. The entries stay as they
    // are.
    call_count = 0;
    fail_at = nth;
    fail_sticky = sticky;
    reached = false;
}

unsigned long calls()
{
    return call_count;
}

bool failed()
{
    return reached;
}

} // namespace dcstore
