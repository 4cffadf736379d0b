# A whole Control session through the real desktop program under Xvfb, over a pseudo-terminal
# (tests/desktop/control_flow_test.py): list, connect, send, answer, save and reopen.
if(TARGET wren_port)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME desktop_control_flow
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/desktop/control_flow_test.py)
  set_tests_properties(desktop_control_flow PROPERTIES
    LABELS desktop
    TIMEOUT 300
    ENVIRONMENT "WREN_PORT=$<TARGET_FILE:wren_port>;WREN_INVOKE=$<TARGET_FILE:wren_invoke>;WREN_ARTIFACTS=${CMAKE_BINARY_DIR}/desktop-artifacts/control_flow;DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent")
endif()
