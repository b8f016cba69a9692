# The managed RSA key pair and the signature check against an in-memory store
# that the tests control (its get_config_data / set_config_data_temp, exported
# from the executable, take precedence over libdata_management.so's), and the
# file-backed store itself on real files.
add_library(devcrypt_fakestore STATIC ${CMAKE_CURRENT_LIST_DIR}/support/fake_store.cpp)
target_include_directories(devcrypt_fakestore PUBLIC ${CMAKE_CURRENT_LIST_DIR}/support
                           PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(devcrypt_fakestore PRIVATE ${DEVCRYPT_WARNINGS})

foreach(_managed_test test_rsa_managed test_rsa_verify)
    devcrypt_gtest(${_managed_test}
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/${_managed_test}.cpp
        LIBS "$<LINK_LIBRARY:WHOLE_ARCHIVE,devcrypt_fakestore>")
    set_target_properties(${_managed_test} PROPERTIES ENABLE_EXPORTS ON)
endforeach()

devcrypt_gtest(test_data_management
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform/test_data_management.cpp
    LIBS data_management)
