// SPDX-License-Identifier: Apache-2.0

// The forms the devcrypt command writes RSA keys in.
#ifndef DEVCRYPT_TOOL_KEY_FORMAT_H
#define DEVCRYPT_TOOL_KEY_FORMAT_H

#include <map>
#include <string>

namespace tool {

enum class KeyFormat { text, pem, der };
// The --format option's values.
const std::map<std::string, KeyFormat> &key_formats();

} // namespace tool

#endif // DEVCRYPT_TOOL_KEY_FORMAT_H
