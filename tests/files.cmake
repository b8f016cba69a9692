# Base64 codec, AES key and IV store, encrypted base64 file writers.
devcrypt_gtest(test_base64 SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_base64.cpp)
devcrypt_gtest(test_aes_keystore SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_aes_keystore.cpp)
devcrypt_gtest(test_aes_file SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_aes_file.cpp)
