// SPDX-License-Identifier: Apache-2.0

#include "options.h"

#include <algorithm>
#include <string>

namespace tool {

const CLI::Validator &decimal()
{
    // Static, so that the reference returned stays valid for every option that uses it.
    static const CLI::Validator v(
        [](std::string &text) {
            if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
                return "Value " + text + " is not a decimal number";
            }
            // The min keeps the last digit when all are zeros: "007" becomes "7", and "000"
            // becomes "0" rather than an empty text.
            text.erase(0, std::min(text.find_first_not_of('0'), text.size() - 1));
            // To CLI11 an empty result means accepted; the shortened text goes on to the next
            // check.
            return std::string();
        },
        "", "decimal");
    return v;
}

CLI::Option *add_output_option(CLI::App *sub, std::string &output, const char *what)
{
    return sub->add_option("-o,--output", output, what)->type_name("OUT");
}

CLI::Option *add_format_option(CLI::App *sub, KeyFormat &format, const char *what)
{
    return sub->add_option("--format", format, what)
        ->type_name("FORM")
        ->transform(CLI::CheckedTransformer(key_formats()).description(""));
}

} // namespace tool
