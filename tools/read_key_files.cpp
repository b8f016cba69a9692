// SPDX-License-Identifier: Apache-2.0

// Key files read from their paths: the reading is the command's, the forms
// are the core's.
#include "input.h"
#include "key_file.h"
#include "rsa_key_file.h"

namespace tool {

KeyFile::KeyFile(const std::string &path, std::initializer_list<const char *> names)
    : KeyFile(path, std::string_view(read_all(path, kKeyFileMax).s), names)
{
}

void read_rsa_key_file(const std::string &path, RsaTexts &key,
                       std::map<std::string, std::string> &where)
{
    const WipedString text = read_all(path, kKeyFileMax);
    read_rsa_key_text(display_name(path, false), text.s, key, where);
}

} // namespace tool
