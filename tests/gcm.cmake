# AES-128-GCM: published vectors (the mbed TLS tree's GCM suites and NIST's
# GCM files), short forms, round trips, tampering and refusals.
devcrypt_gtest(test_aes_gcm SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_aes_gcm.cpp)
