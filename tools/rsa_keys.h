// SPDX-License-Identifier: Apache-2.0

// The key of an rsa command: a key file, key texts on the command line, or
// the managed pair of the configuration store, as the library holds it.
#ifndef DEVCRYPT_TOOL_RSA_KEYS_H
#define DEVCRYPT_TOOL_RSA_KEYS_H

#include "common.h"
#include "rsa_key_file.h"
#include "stored_pair.h"

#include "internal/rsa_limits.h"

#include <CLI/CLI.hpp>

#include <string>

namespace tool {

struct RsaKeyOptions {
    std::string mod;
    std::string pub;
    WipedString pri;
    std::string key_file;
    bool managed = false;
    bool allow_fallback = false;
};

// Key texts of one command, checked to be hex numbers. pri may be empty
// where only the public half is needed.
struct RsaKey {
    RsaTexts texts;
    int bits = 0; // 8 x the modulus length in bytes
    const SecretText &mod() const { return texts.mod.s; }
    const SecretText &pub() const { return texts.pub.s; }
    const SecretText &pri() const { return texts.pri.s; }
};

// What a command does with the key.
enum class KeyUse {
    encrypt, // the public half; --managed may make the first pair
    decrypt, // the private half of a pair that exists already
    sign,    // the private half; --managed may make the first pair
};

// "the library's RSA routines take keys of 128 to 8192 bits": why a key's
// size is refused.
std::string supported_bits();
// "the library decrypts only with pairs of 512 bits or more".
std::string decryption_floor();

// Fills k from the options; returns false for --managed (k then holds the
// managed pair's texts).
bool load_key(RsaKeyOptions &o, RsaKey &k, KeyUse use);

// One key source: --key-file, --mod with --pub and --pri, or --managed.
void add_key_options(CLI::App *sub, RsaKeyOptions &o, bool allow_managed);

// Why the managed pair is the fallback pair: an entry the store cannot give,
// the fallback pair in the store, or a failed write of a new pair.
std::string fallback_cause(const StoredPair &stored);
// The managed pair is the fallback pair (all three texts, as the library
// tells it), whose private half is published with the source: refused
// unless allow, then a warning.
void check_fallback(const devcrypt::PairView &texts, const StoredPair &stored, bool allow);

} // namespace tool

#endif // DEVCRYPT_TOOL_RSA_KEYS_H
