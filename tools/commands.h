// SPDX-License-Identifier: Apache-2.0

// The subcommands of the devcrypt command. Each add_* function declares its
// subcommands and options on the parser; when one of them is chosen, its
// callback stores the work to do in action, which main runs after parsing
// (and after --store has taken effect).
#ifndef DEVCRYPT_TOOL_COMMANDS_H
#define DEVCRYPT_TOOL_COMMANDS_H

#include <CLI/CLI.hpp>

#include <functional>

namespace tool {

using Action = std::function<void()>;

void add_aes_commands(CLI::App &app, Action &action);
void add_rsa_commands(CLI::App &app, Action &action);
void add_misc_commands(CLI::App &app, Action &action);

// Plain decimal digits, before a Range check: refuses a sign, a 0x prefix and
// anything else CLI11's conversion would read otherwise (a leading 0 as
// octal); leading zeros are dropped.
const CLI::Validator &decimal();
// CLI::ExistingFile, without its name in the help's type column; "-"
// (standard input) passes.
const CLI::Validator &existing_file();

} // namespace tool

#endif // DEVCRYPT_TOOL_COMMANDS_H
