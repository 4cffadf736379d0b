# How the programs end with a session open: the headless driver ended by a signal or by the end of
# its input (tests/e2e/lifecycle_test.py).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME e2e_lifecycle
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/lifecycle_test.py -v)
set_tests_properties(e2e_lifecycle PROPERTIES
  ENVIRONMENT "WREN_INVOKE=$<TARGET_FILE:wren_invoke>" TIMEOUT 300)
# The same for the desktop program under Xvfb, its window closed or the program ended by SIGTERM
# (tests/desktop/lifecycle_test.py), with the headless driver as the program that connects next.
if(TARGET wren_port)
  add_test(NAME desktop_lifecycle
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/desktop/lifecycle_test.py)
  set_tests_properties(desktop_lifecycle PROPERTIES
    LABELS desktop
    TIMEOUT 300
    ENVIRONMENT "WREN_PORT=$<TARGET_FILE:wren_port>;WREN_INVOKE=$<TARGET_FILE:wren_invoke>;WREN_ARTIFACTS=${CMAKE_BINARY_DIR}/desktop-artifacts/lifecycle;DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent")
endif()
