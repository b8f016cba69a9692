# Hex and decimal text, RSA key contexts, block-wise RSA and its interop with
# an independent implementation.
devcrypt_gtest(test_hex SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_hex.cpp)
devcrypt_gtest(test_rsa_core SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_rsa_core.cpp)
devcrypt_gtest(test_rsa_block SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_rsa_block.cpp)
devcrypt_gtest(test_rsa_interop SOURCES ${CMAKE_CURRENT_LIST_DIR}/rsa_interop/test_rsa_interop.cpp)
devcrypt_gtest(test_rsa_core_seed SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_rsa_core_seed.cpp)
