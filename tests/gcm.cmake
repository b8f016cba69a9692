# AES-128-GCM: published vectors (the mbed TLS tree's GCM suites and NIST's
# GCM files), short forms, round trips, tampering and refusals.
devcrypt_gtest(gcm_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gcm_test.cpp)
