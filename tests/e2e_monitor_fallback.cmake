# Monitor's USB capture through the elevated companion, as an ordinary user, with the real companion
# started through the tests' elevation program.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME e2e_monitor_fallback
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/monitor_fallback_test.py -v)
set_tests_properties(e2e_monitor_fallback PROPERTIES
  ENVIRONMENT "WREN_INVOKE=$<TARGET_FILE:wren_invoke>;WREN_TAPLINE=$<TARGET_FILE:tapline>;WREN_FAKE_PKEXEC=$<TARGET_FILE:fake_pkexec>"
  TIMEOUT 300)
