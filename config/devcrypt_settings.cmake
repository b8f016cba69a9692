# SPDX-License-Identifier: Apache-2.0

# Build settings of libdevcrypt. Each can be overridden when configuring, for
# example: cmake -DAES_DEFAULT_KEY=... -DRSA_FALLBACK_MOD=... .
#
# WARNING: the values below are development values, published with the
# source. A device build must set its own.

# Default AES-128 key and IV installed by aes_genKey: 16 ASCII characters
# each, used as raw bytes. The development values are named in the manual
# page; a build's own values are never.
set(AES_DEVELOPMENT_KEY "1234567890123456")
set(AES_DEVELOPMENT_IV "6543210987654321")
set(AES_DEFAULT_KEY "${AES_DEVELOPMENT_KEY}" CACHE STRING
    "Default AES key: 16 ASCII characters (development value)")
set(AES_DEFAULT_IV "${AES_DEVELOPMENT_IV}" CACHE STRING
    "Default AES IV: 16 ASCII characters (development value)")

# Fallback RSA key pair of the managed key functions: modulus and private
# exponent of one 512-bit key with public exponent 65537, 128 upper-case hex
# digits each.
set(RSA_FALLBACK_MOD
    "E57A840316F163E4E02AAEF5BE3684538DC1CE05E5BDBD0105EED5B0BB98E6E127AA4DE93F449F5A3AC38374D4A16978A0A7BA65230837C8A359B04CB51F1679"
    CACHE STRING "Fallback RSA modulus: 128 upper-case hex digits (development value)")
set(RSA_FALLBACK_PRI
    "DEA9400A576AA588E0D1C9ADFC809D690D352D989F50B96192C6296630C0ADD3978BCFC2AC841F79EE58D5815C5F0AB36211D37734E3DAF4D7D381CDC2724961"
    CACHE STRING "Fallback RSA private exponent: 128 upper-case hex digits (development value)")

foreach(setting AES_DEFAULT_KEY AES_DEFAULT_IV)
    string(LENGTH "${${setting}}" len)
    if(NOT len EQUAL 16 OR NOT "${${setting}}" MATCHES "^[ -~]+$"
       OR "${${setting}}" MATCHES "[\"\\\\]")
        message(FATAL_ERROR "${setting} must be 16 printable ASCII characters (no quote or backslash)")
    endif()
endforeach()
foreach(setting RSA_FALLBACK_MOD RSA_FALLBACK_PRI)
    if(NOT "${${setting}}" MATCHES "^[0-9A-F]+$")
        message(FATAL_ERROR "${setting} must be upper-case hex digits")
    endif()
    string(LENGTH "${${setting}}" len)
    if(NOT len EQUAL 128)
        message(FATAL_ERROR "${setting} must be 128 hex digits (a 512-bit number)")
    endif()
endforeach()
