# The desktop program's own dialogs and the page's lifetime under Xvfb (tests/desktop/shell_test.py).
# One CTest entry per test class; each starts its own X server.
if(TARGET wren_port)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  foreach(suite SaveChooser FolderChooser PageReload)
    string(TOLOWER ${suite} suite_name)
    add_test(NAME desktop_shell_${suite_name}
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/desktop/shell_test.py ${suite})
    set_tests_properties(desktop_shell_${suite_name} PROPERTIES
      LABELS desktop
      TIMEOUT 300
      ENVIRONMENT "WREN_PORT=$<TARGET_FILE:wren_port>;WREN_INVOKE=$<TARGET_FILE:wren_invoke>;WREN_ARTIFACTS=${CMAKE_BINARY_DIR}/desktop-artifacts/shell_${suite_name};DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent")
  endforeach()
endif()
