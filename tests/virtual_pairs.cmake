# The companion program, the stand-in setup tool and the elevation fixture that the virtual-pair
# tests run as real processes.
add_executable(fake_pkexec support/fake_pkexec.cpp)
set_target_properties(fake_pkexec PROPERTIES OUTPUT_NAME pkexec
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/elevation)
add_dependencies(launch_test fake_pkexec tapline)
add_dependencies(tapline_provisioning_test tapline)
add_dependencies(virtual_ports_test tapline)
# The end-to-end tests of the pairs and of root's side, each a Python file run against this build's
# driver, companion and elevation fixture (only the tests named after `timeout`, when any are);
# TIMEOUT bounds a run that hangs.
function(wren_pairs_e2e_test name file timeout)
  add_test(NAME ${name} COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/${file} -v ${ARGN})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "WREN_INVOKE=$<TARGET_FILE:wren_invoke>;WREN_TAPLINE=$<TARGET_FILE:tapline>;WREN_FAKE_PKEXEC=$<TARGET_FILE:fake_pkexec>;WREN_SOURCE_DIR=${CMAKE_SOURCE_DIR};WRENPORT_BUILD_DIR=${CMAKE_BINARY_DIR};PYTHONPATH=${CMAKE_CURRENT_SOURCE_DIR}/e2e"
    TIMEOUT ${timeout})
endfunction()
wren_pairs_e2e_test(e2e_virtual_pairs virtual_pairs_test.py 600)
# The relay service under one user's flood and root's kills and stops: an entry for each test the
# file has. Run together, the sanitizer build's slower programs on a loaded machine took half the
# limit and more, and the last test ran into it whenever the machine slowed further.
set(relay_service_tests ${CMAKE_CURRENT_SOURCE_DIR}/e2e/relay_service_test.py)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${relay_service_tests})
file(STRINGS ${relay_service_tests} relay_service_test_lines REGEX "^    def test_")
foreach(line IN LISTS relay_service_test_lines)
  string(REGEX REPLACE "^    def test_([a-z0-9_]+)\\(.*" "\\1" case ${line})
  wren_pairs_e2e_test(e2e_relay_service.${case} relay_service_test.py 300 RelayService.test_${case})
endforeach()
wren_pairs_e2e_test(e2e_elevation elevation_test.py 300)
# What root's side of a create keeps out of the asking user's reach: terminal, cgroups, limits.
wren_pairs_e2e_test(e2e_root_companion root_companion_test.py 300)
add_dependencies(virtual_pair_registry_test setupc)
# The relay lives beside the setup tool, outside the core library.
target_link_libraries(pty_relay_test PRIVATE wren_pty_relay)
