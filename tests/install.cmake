# The installer of the desktop program, its companion and pkexec's action for the companion.
if(TARGET wren_port)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME e2e_install
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/install_test.py -v)
  set_tests_properties(e2e_install PROPERTIES
    ENVIRONMENT "WREN_SOURCE_DIR=${CMAKE_SOURCE_DIR};WRENPORT_BUILD_DIR=${CMAKE_BINARY_DIR}"
    TIMEOUT 300)
endif()
