# SPDX-License-Identifier: Apache-2.0

# cmake -DNM=<nm> -DLIB=<libdevcrypt.so, unstripped> -P check_library_modules.cmake
# Fails when the library's symbol table (its local symbols included: the
# bundled mbed TLS's names are kept there until the file is stripped) holds a
# symbol of an mbed TLS module the library does not use. Such a symbol means
# a wrapper table or a self-test brought the module's code into the device
# image.

# <module>|<regular expression over symbol names>
set(unused
    "Camellia|camellia"
    "DES|(^|_)des(3|_ede3?)?(_|$)"
    "ARC4|arc4"
    "Blowfish|blowfish"
    "ChaCha20|chacha"
    "Poly1305|poly1305"
    "CCM|(^|_)ccm(_|$)"
    "MD5|md5"
    "RIPEMD-160|ripemd160"
    "SHA-1|sha1"
    "self-test|self_test|(^|_)test(_|$)"
    # Only the command uses these.
    "pk, pkparse, pkwrite|^mbedtls_pk_|^mbedtls_rsa_info$"
    "PEM|^mbedtls_pem_"
    "ASN.1|^mbedtls_asn1_"
    "mbed TLS base64|^mbedtls_base64_")

include(${CMAKE_CURRENT_LIST_DIR}/nm_lines.cmake)
nm_lines(lines --defined-only ${LIB})
set(names "")
foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] ([^ ]+)$")
        list(APPEND names "${CMAKE_MATCH_1}")
    endif()
endforeach()
list(LENGTH names count)
# The library's own names and mbed TLS's: an empty table means a stripped file.
if(count LESS 100)
    message(FATAL_ERROR "${LIB} has only ${count} symbols: give the unstripped build")
endif()

set(found "")
foreach(entry IN LISTS unused)
    string(FIND "${entry}" "|" bar)
    string(SUBSTRING "${entry}" 0 ${bar} module)
    math(EXPR bar "${bar} + 1")
    string(SUBSTRING "${entry}" ${bar} -1 regex)
    set(hits ${names})
    list(FILTER hits INCLUDE REGEX "${regex}")
    if(hits)
        list(LENGTH hits n)
        list(SUBLIST hits 0 5 shown)
        list(JOIN shown " " shown)
        list(APPEND found "${module}: ${n} symbols (${shown} ...)")
    endif()
endforeach()
if(found)
    list(JOIN found "\n  " found)
    message(FATAL_ERROR "${LIB} holds code of modules it does not use:\n  ${found}")
endif()
message(STATUS "${count} symbols in ${LIB}, none of an unused module")
