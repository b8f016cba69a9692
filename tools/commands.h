// SPDX-License-Identifier: Apache-2.0

// The subcommands of the devcrypt command, one group per source. Each add_*
// function declares its subcommands and options on the parser; when one of
// them is chosen, its callback stores the work to do in action, which main
// runs after parsing (and after --store has taken effect).
#ifndef DEVCRYPT_TOOL_COMMANDS_H
#define DEVCRYPT_TOOL_COMMANDS_H

#include <CLI/CLI.hpp>

#include <functional>

namespace tool {

using Action = std::function<void()>;

void add_file_commands(CLI::App &app, Action &action);  // encrypt, decrypt
void add_rsa_commands(CLI::App &app, Action &action);   // rsa ...
void add_gcm_commands(CLI::App &app, Action &action);   // gcm ...
void add_codec_commands(CLI::App &app, Action &action); // b64, hex, seq
void add_store_commands(CLI::App &app, Action &action); // store ...
// rsa verify and rsa sign, on the rsa subcommand.
void add_signature_commands(CLI::App &rsa, Action &action);

} // namespace tool

#endif // DEVCRYPT_TOOL_COMMANDS_H
