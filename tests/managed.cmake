# SPDX-License-Identifier: Apache-2.0

# The managed RSA key pair and the signature check against the in-memory
# store (devcrypt_fakestore), and the file-backed store itself on real files.
foreach(_managed_test test_rsa_managed test_rsa_verify)
    devcrypt_gtest(${_managed_test}
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/${_managed_test}.cpp LIBS ${DEVCRYPT_FAKESTORE})
    set_target_properties(${_managed_test} PROPERTIES ENABLE_EXPORTS ON)
endforeach()
# test_rsa_managed counts the heap blocks its calls leave with the fault
# tests' allocator.
target_sources(test_rsa_managed PRIVATE ${CMAKE_CURRENT_LIST_DIR}/faults/alloc_fault.cpp)
target_include_directories(test_rsa_managed PRIVATE ${CMAKE_CURRENT_LIST_DIR}/faults)
# It checks the library's refresh against the shared rule's decision.
target_link_libraries(test_rsa_managed PRIVATE ${CMAKE_DL_LIBS} devcrypt_pair_rule)
if(DEVCRYPT_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"
   AND NOT CMAKE_EXE_LINKER_FLAGS MATCHES "shared-libsan")
    target_compile_definitions(test_rsa_managed PRIVATE DCFAULT_UNAVAILABLE)
endif()

devcrypt_gtest(test_data_management
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform/test_data_management.cpp
    LIBS data_management)


# The rule of the stored pair, from the object the library and the command
# are built with.
devcrypt_gtest(test_pair_rule
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_pair_rule.cpp
    LIBS devcrypt_pair_rule)
