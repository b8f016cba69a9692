// SPDX-License-Identifier: Apache-2.0

// RSA key files of the devcrypt command, told by their content: the text form
// (lines mod, pub, pri), or PEM and DER read and written by mbed TLS's pk
// module. A key crosses to the library only as key texts: what mbed TLS
// parsed here is written out as texts with this command's own mbed TLS.
#ifndef DEVCRYPT_TOOL_RSA_KEY_FILE_H
#define DEVCRYPT_TOOL_RSA_KEY_FILE_H

#include "common.h"
#include "key_format.h"

#include <mbedtls/rsa.h>

#include <map>
#include <string>
#include <string_view>

namespace tool {

// The three texts of an RSA key, as the library takes them; pri is empty for
// a public key.
struct RsaTexts {
    WipedString mod;
    WipedString pub;
    WipedString pri;
};

// Reads an RSA key file (read_key_files.cpp): the text form, PEM (text
// before its -----BEGIN line is skipped, as openssl does) or DER of a PKCS #1
// or PKCS #8 private key, or of a SubjectPublicKeyInfo or PKCS #1 public
// key. An encrypted key and a certificate are refused with a hint. Every
// fault is a usage error naming the file. where[name] says, for messages,
// where each text came from ("FILE:LINE" for the text form).
void read_rsa_key_file(const std::string &path, RsaTexts &key,
                       std::map<std::string, std::string> &where);
// The same for the content of a file called name.
void read_rsa_key_text(const std::string &name, std::string_view text, RsaTexts &key,
                       std::map<std::string, std::string> &where);

// A hex number text rewritten in the form the library keeps key texts in,
// as mbed TLS writes them (mbedtls_mpi_write_string: upper case, whole
// bytes, no leading zero byte); false, text unchanged, when it is not a hex
// number.
bool to_library_form(WipedString &text);

// The key texts in an RSA context of this command's mbed TLS (PKCS #1 v1.5),
// completed from N, E and, with private_half, D; false when the texts are not
// one key.
bool load_rsa_context(const RsaTexts &key, bool private_half, mbedtls_rsa_context *rsa);
using RsaContext = Scoped<mbedtls_rsa_context, mbedtls_rsa_init, mbedtls_rsa_free>;

// A key given as texts in one of the forms. The text form: lines mod and
// pub, and pri with private_half, as given. PEM and DER: PKCS #1 for the
// private key, SubjectPublicKeyInfo with private_half false; texts that are
// not one key (a public half mbed TLS refuses) fail with "what are not an
// RSA ... key".
WipedString write_rsa_key(KeyFormat format, const RsaTexts &key, bool private_half,
                          const std::string &what = "the key texts");

} // namespace tool

#endif // DEVCRYPT_TOOL_RSA_KEY_FILE_H
