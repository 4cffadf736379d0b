# Monitor sessions end to end through the headless driver, with the tests' scripted capture reader.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME e2e_monitor
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/monitor_test.py -v)
set_tests_properties(e2e_monitor PROPERTIES
  ENVIRONMENT "WREN_INVOKE=$<TARGET_FILE:wren_invoke>;WREN_SCRIPTED_READER=$<TARGET_FILE:scripted_capture_reader>"
  TIMEOUT 300)
