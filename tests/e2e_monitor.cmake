# Monitor sessions end to end through the headless driver, for both back ends: the in-process capture
# over recorded usbmon events in a FIFO, and the capture reader back end with the tests' scripted reader.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME e2e_monitor
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/monitor_test.py -v)
set_tests_properties(e2e_monitor PROPERTIES
  ENVIRONMENT "WREN_INVOKE=$<TARGET_FILE:wren_invoke>;WREN_SCRIPTED_READER=$<TARGET_FILE:scripted_capture_reader>"
  TIMEOUT 300)
