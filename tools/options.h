// SPDX-License-Identifier: Apache-2.0

// Option checks and options that several subcommands share.
#ifndef DEVCRYPT_TOOL_OPTIONS_H
#define DEVCRYPT_TOOL_OPTIONS_H

#include "key_format.h"

#include <CLI/CLI.hpp>

#include <string>

namespace tool {

// Plain decimal digits, before a range check: refuses a sign, a 0x prefix and
// anything else CLI11's conversion would read otherwise (a leading 0 as
// octal); leading zeros are dropped.
const CLI::Validator &decimal();

// -o,--output: the file a command writes, - for standard output.
CLI::Option *add_output_option(CLI::App *sub, std::string &output,
                               const char *what = "output file, - for standard output (default)");

// --format text|pem|der.
CLI::Option *add_format_option(CLI::App *sub, KeyFormat &format, const char *what);

} // namespace tool

#endif // DEVCRYPT_TOOL_OPTIONS_H
