// SPDX-License-Identifier: Apache-2.0

// A configuration store in memory for tests, linked into a test executable
// in place of libdata_management.so (the executable's get_config_data and
// set_config_data_temp take precedence over the shared library's). Tests
// set entries, make reads or writes fail, and read the log of calls.
//
// The store's two functions allocate nothing (fixed tables), so they can run
// inside library calls whose heap allocations a test makes fail. A read of an
// entry whose text and NUL do not fit the given size either fails, leaving
// the buffer untouched (as the platform's stand-in does), or writes the
// text's first size - 1 characters and a NUL: a device's store may do
// either, and never writes beyond the size. Before every test the store is
// reset and fails such reads.
#ifndef DEVCRYPT_FAKE_STORE_H
#define DEVCRYPT_FAKE_STORE_H

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fakestore {

// What a read does with an entry that does not fit.
enum class Oversize { Fail, Truncate };
inline constexpr Oversize kOversizeRules[] = {Oversize::Fail, Oversize::Truncate};
const char *name(Oversize rule);
inline void PrintTo(Oversize rule, std::ostream *os)
{
    *os << name(rule);
}

struct Call {
    char op; // 'r' read, 'w' write
    int id;
    bool ok;
};

// Back to a provisioned store: entries 419, 420, 421 empty, no failures, an
// empty log. The oversize rule stays as it is.
void reset();
void set_oversize(Oversize rule);
Oversize oversize();

// Sets an entry directly (not logged); throws std::length_error when the
// text does not fit the store's table.
void set_entry(int id, std::string_view text);
// The entry's text; empty when it does not exist.
std::string entry(int id);

// Every read (write) fails while set.
void fail_reads(bool on);
void fail_writes(bool on);
// The n-th read (write) call from now on fails, counting from 1; 0 clears.
void fail_read_call(int n);
void fail_write_call(int n);
// Call number n from now on (reads and writes together, counting from 1)
// fails, and every later one too when `sticky`; 0 clears.
void fail_call(unsigned long n, bool sticky = false);
// Calls n to n + count - 1 from now on (reads and writes together, counting
// from 1) fail: a run of passing failures.
void fail_calls(unsigned long n, unsigned long count);
// True when the call fail_call chose was reached.
bool failed();
// Runs `then` right after the n-th write call from now on (another process
// writing in between two calls of this one); 0 clears.
void after_write_call(int n, void (*then)());

// Runs `then` right after the n-th read call from now on (another process
// finishing a write while this one reads); 0 clears.
void after_read_call(int n, void (*then)());

// The calls since the last reset or clear_calls.
std::span<const Call> calls();
void clear_calls();
// Ids of the logged reads or writes, in call order; throws
// std::length_error when more calls were made than the log holds.
std::vector<int> ids(char op);

} // namespace fakestore

#endif // DEVCRYPT_FAKE_STORE_H
