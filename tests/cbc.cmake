# Block padding and AES-128-CBC operations.
devcrypt_gtest(test_padding SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_padding.cpp)
devcrypt_gtest(test_aes_cbc SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_aes_cbc.cpp)
