# The companion program, the stand-in setup tool and the elevation fixture that the virtual-pair
# tests run as real processes.
add_executable(fake_pkexec support/fake_pkexec.cpp)
set_target_properties(fake_pkexec PROPERTIES OUTPUT_NAME pkexec
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/elevation)
add_dependencies(launch_test fake_pkexec tapline)
add_dependencies(tapline_provisioning_test tapline)
add_dependencies(virtual_ports_test tapline)
add_test(NAME e2e_virtual_pairs
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/virtual_pairs_test.py -v)
set_tests_properties(e2e_virtual_pairs PROPERTIES
  ENVIRONMENT "WREN_INVOKE=$<TARGET_FILE:wren_invoke>;WREN_TAPLINE=$<TARGET_FILE:tapline>;WREN_FAKE_PKEXEC=$<TARGET_FILE:fake_pkexec>;WREN_SOURCE_DIR=${CMAKE_SOURCE_DIR};WRENPORT_BUILD_DIR=${CMAKE_BINARY_DIR};PYTHONPATH=${CMAKE_CURRENT_SOURCE_DIR}/e2e"
  TIMEOUT 300)
add_test(NAME e2e_relay_service
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/relay_service_test.py -v)
set_tests_properties(e2e_relay_service PROPERTIES
  ENVIRONMENT "WREN_INVOKE=$<TARGET_FILE:wren_invoke>;WREN_TAPLINE=$<TARGET_FILE:tapline>;WREN_FAKE_PKEXEC=$<TARGET_FILE:fake_pkexec>;WREN_SOURCE_DIR=${CMAKE_SOURCE_DIR};WRENPORT_BUILD_DIR=${CMAKE_BINARY_DIR};PYTHONPATH=${CMAKE_CURRENT_SOURCE_DIR}/e2e"
  TIMEOUT 300)
add_test(NAME e2e_elevation
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/elevation_test.py -v)
set_tests_properties(e2e_elevation PROPERTIES
  ENVIRONMENT "WREN_INVOKE=$<TARGET_FILE:wren_invoke>;WREN_TAPLINE=$<TARGET_FILE:tapline>;WREN_FAKE_PKEXEC=$<TARGET_FILE:fake_pkexec>;WREN_SOURCE_DIR=${CMAKE_SOURCE_DIR};WRENPORT_BUILD_DIR=${CMAKE_BINARY_DIR};PYTHONPATH=${CMAKE_CURRENT_SOURCE_DIR}/e2e"
  TIMEOUT 300)
add_dependencies(virtual_pair_registry_test setupc)
# The relay lives beside the setup tool, outside the core library.
target_link_libraries(pty_relay_test PRIVATE wren_pty_relay)
