# Base64 codec, AES key and IV store, encrypted base64 file writers.
devcrypt_gtest(test_base64 SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_base64.cpp)
devcrypt_gtest(test_aes_keystore SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_aes_keystore.cpp)
devcrypt_gtest(test_aes_file SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_aes_file.cpp)

# The writers' count at INT_MAX: 3.2 GB of encryption, so only in a host
# Release build without sanitizers (the Release stage).
if(NOT CMAKE_CROSSCOMPILING AND NOT DEVCRYPT_SANITIZE AND CMAKE_BUILD_TYPE STREQUAL "Release")
    devcrypt_gtest(test_aes_file_limit SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_aes_file_limit.cpp)
endif()
