# Base64 codec, AES key and IV store, encrypted base64 file writers.
devcrypt_gtest(files_base64_test SOURCES test_base64.cpp)
devcrypt_gtest(files_keystore_test SOURCES test_keystore.cpp)
devcrypt_gtest(files_writers_test SOURCES test_writers.cpp)
