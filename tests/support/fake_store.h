// SPDX-License-Identifier: Apache-2.0

// A configuration store in memory for tests, linked into a test executable
// in place of libdata_management.so (the executable's get_config_data and
// set_config_data_temp take precedence over the shared library's). Tests
// set entries, make reads or writes fail, and read the log of calls.
#ifndef DEVCRYPT_FAKE_STORE_H
#define DEVCRYPT_FAKE_STORE_H

#include <functional>
#include <string>
#include <vector>

namespace fakestore {

struct Call {
    char op; // 'r' read, 'w' write
    int id;
    bool ok;
};

// Back to a provisioned store: entries 419, 420, 421 empty, no failures, an
// empty log.
void reset();
void set_entry(int id, const std::string &text);
// The entry's text; empty when it does not exist.
std::string entry(int id);

// Every read (write) fails while set.
void fail_reads(bool on);
void fail_writes(bool on);
// The n-th read (write) call from now on fails, counting from 1; 0 clears.
void fail_read_call(int n);
void fail_write_call(int n);
// Runs `then` right after the n-th write call from now on (another process
// writing in between two calls of this one); 0 clears.
void after_write_call(int n, std::function<void()> then);

const std::vector<Call> &calls();
void clear_calls();
// Ids of the logged reads or writes, in call order.
std::vector<int> ids(char op);

} // namespace fakestore

#endif // DEVCRYPT_FAKE_STORE_H
