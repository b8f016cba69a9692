// SPDX-License-Identifier: Apache-2.0

// Key files of the devcrypt command: the "name = HEX" text form for AES and
// RSA keys, and RSA keys as PEM or DER, read and written through mbed TLS's
// pk module (the form of a file is told by its content).
#ifndef DEVCRYPT_TOOL_KEY_FILES_H
#define DEVCRYPT_TOOL_KEY_FILES_H

#include "common.h"
#include "input.h"
#include "output.h"
#include "progress.h"

#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tool {

// A file of "name = value" lines (blank lines and lines starting with # are
// skipped); "-" is standard input. Every fault, a name not in names
// included, is a usage error (exit 2) that names the file and the line. The
// values are wiped when the object goes.
class KeyFile {
public:
    KeyFile(const std::string &path, std::initializer_list<const char *> names);
    // The same for a text already read from path.
    KeyFile(const std::string &path, std::string_view text,
            std::initializer_list<const char *> names);
    KeyFile(const KeyFile &) = delete;
    KeyFile &operator=(const KeyFile &) = delete;
    // True when the file has a line for name.
    bool has(const std::string &name) const { return values_.count(name) != 0; }
    // The value of name; a missing line is a usage error.
    const std::string &value(const std::string &name) const;
    // The value of name as an AES-128 key or IV: 32 hex digits into out.
    void key16(const std::string &name, std::span<unsigned char, 16> out) const;
    // "FILE:LINE" of name's line (or of the end of the file when missing).
    std::string where(const std::string &name) const;

private:
    struct Line {
        WipedString value;
        int number = 0;
    };
    std::string path_;
    int lines_ = 0;
    std::map<std::string, Line> values_;
};

// The AES-128 key and IV of a command, from --key/--iv, --key-file or
// --default-key (CLI11 lets exactly one source through). Both records are
// wiped when the object goes.
struct AesKeyOptions {
    WipedString key_hex;
    WipedString iv_hex;
    std::string key_file;
    bool default_key = false;
};
class AesKeyPair {
public:
    explicit AesKeyPair(AesKeyOptions &opts);
    AesKeyPair(const AesKeyPair &) = delete;
    AesKeyPair &operator=(const AesKeyPair &) = delete;
    const aes_keybuf &key() const { return *key_.get(); }
    const aes_keybuf &iv() const { return *iv_.get(); }

private:
    Wiped<aes_keybuf> key_;
    Wiped<aes_keybuf> iv_;
};

// The three texts of an RSA key, as the library takes them; pri is empty for
// a public key.
struct RsaTexts {
    WipedString mod;
    WipedString pub;
    WipedString pri;
};

// Reads an RSA key file, by its content: the text form (lines mod, pub and,
// for a private key, pri), PEM or DER of a PKCS #1 or PKCS #8 private key, or
// of a SubjectPublicKeyInfo or PKCS #1 public key. An encrypted PEM key is
// refused. Every fault is a usage error naming the file. where[name] says,
// for messages, where each text came from ("FILE:LINE" for the text form).
void read_rsa_key_file(const std::string &path, RsaTexts &key,
                       std::map<std::string, std::string> &where);

// The forms a key is written in.
enum class KeyFormat { text, pem, der };
// The --format option's values.
const std::map<std::string, KeyFormat> &key_formats();

// Writes a key given as texts: as PEM or DER, the texts are imported into an
// mbed TLS context (N, E and, for a private key, D), which recovers P and Q,
// and written as PKCS #1 (private) or SubjectPublicKeyInfo (public). With
// private_half false only the public key is written. The text form is the
// caller's.
void write_rsa_key(Output &out, KeyFormat format, const RsaTexts &key, bool private_half);

} // namespace tool

#endif // DEVCRYPT_TOOL_KEY_FILES_H
