# End-to-end tests of the command surface through the headless driver.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME e2e_invoke
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/invoke_test.py -v)
set_tests_properties(e2e_invoke PROPERTIES
  ENVIRONMENT "WREN_INVOKE=$<TARGET_FILE:wren_invoke>;PYTHONPATH=${CMAKE_CURRENT_SOURCE_DIR}/e2e"
  TIMEOUT 300)
add_test(NAME e2e_control
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/control_test.py -v)
set_tests_properties(e2e_control PROPERTIES
  ENVIRONMENT "WREN_INVOKE=$<TARGET_FILE:wren_invoke>" TIMEOUT 300)
