// SPDX-License-Identifier: Apache-2.0

// A configuration store for the fault tests: get_config_data and
// set_config_data_temp defined in the test executable (interposing the
// platform's), kept in memory, with a switch that makes the nth call fail.
#ifndef DEVCRYPT_FAULT_STORE_H
#define DEVCRYPT_FAULT_STORE_H

#include <string>

namespace dcstore {

// Empties the store, clears the call count and the failure switch.
void reset();
// Sets an entry directly (not counted as a call).
void put(int id, const std::string &text);
// The entry's text, or "<none>" when it was never written.
std::string get(int id);
// Call number nth (1-based, reads and writes together) from now on fails,
// and so does every later one when `sticky`; 0 turns failures off.
void fail_call(unsigned long nth, bool sticky = false);
// Calls made since the last reset or fail_call.
unsigned long calls();
// True when the failure switch was reached.
bool failed();

} // namespace dcstore

#endif // DEVCRYPT_FAULT_STORE_H
