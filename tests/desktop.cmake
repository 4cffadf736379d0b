# End-to-end tests of the real desktop program under Xvfb, driven through WebKitWebDriver
# (tests/desktop/desktop_test.py). One CTest entry per test class; each starts its own X server.
if(TARGET wren_port)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(WREN_DESKTOP_ARTIFACTS ${CMAKE_BINARY_DIR}/desktop-artifacts)
  foreach(suite WindowAndPage ThemeAcrossRestart StartupErrorBoxes)
    string(TOLOWER ${suite} suite_name)
    add_test(NAME desktop_${suite_name}
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/desktop/desktop_test.py ${suite})
    set_tests_properties(desktop_${suite_name} PROPERTIES
      LABELS desktop
      TIMEOUT 300
      ENVIRONMENT "WREN_PORT=$<TARGET_FILE:wren_port>;WREN_ARTIFACTS=${WREN_DESKTOP_ARTIFACTS}/${suite_name};DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent")
  endforeach()
endif()

# The page at the default and the smallest window size (tests/desktop/page_layout_test.py), over a
# pseudo-terminal session.
if(TARGET wren_port)
  foreach(suite ControlTabAtDefaultSize DialogsAtMinimumSize)
    string(TOLOWER ${suite} suite_name)
    add_test(NAME desktop_page_${suite_name}
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/desktop/page_layout_test.py ${suite})
    set_tests_properties(desktop_page_${suite_name} PROPERTIES
      LABELS desktop
      TIMEOUT 300
      ENVIRONMENT "WREN_PORT=$<TARGET_FILE:wren_port>;WREN_INVOKE=$<TARGET_FILE:wren_invoke>;WREN_ARTIFACTS=${WREN_DESKTOP_ARTIFACTS}/page_${suite_name};DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent")
  endforeach()
endif()
