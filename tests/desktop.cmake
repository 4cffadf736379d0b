# End-to-end tests of the real desktop program under Xvfb, driven through WebKitWebDriver: the
# window, shell and start-up (also without a driver) in tests/desktop/desktop_test.py, the page at
# the default and the smallest window size in tests/desktop/page_layout_test.py (over a
# pseudo-terminal session), the program's own dialogs and a reload of the page in
# tests/desktop/shell_test.py, the serial simulator on a real virtual pair in
# tests/desktop/simulator_flow_test.py (as root), a Monitor capture over recorded usbmon events in
# tests/desktop/monitor_flow_test.py.
# One CTest entry per test class; each starts its own X server.
if(TARGET wren_port)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(WREN_DESKTOP_ARTIFACTS ${CMAKE_BINARY_DIR}/desktop-artifacts)
  foreach(entry desktop_test:WindowAndPage desktop_test:ThemeAcrossRestart desktop_test:StartupErrorBoxes
                desktop_test:PlainStart desktop_test:NativeListsTakeThePageTheme
                page_layout_test:ControlTabAtDefaultSize page_layout_test:ControlTabWithRecording
                page_layout_test:DialogsAtMinimumSize page_layout_test:ChosenPortWithARealDevicePath
                shell_test:SaveChooser shell_test:OpenChooser shell_test:FolderChooser shell_test:PageReload
                simulator_flow_test:SimulatorFlow simulator_flow_test:EmptiedNumberFields
                monitor_flow_test:MonitorFlow)
    string(REPLACE ":" ";" parts ${entry})
    list(GET parts 0 script)
    list(GET parts 1 suite)
    string(TOLOWER ${suite} suite_name)
    add_test(NAME desktop_${suite_name}
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/desktop/${script}.py ${suite})
    set_tests_properties(desktop_${suite_name} PROPERTIES
      LABELS desktop
      TIMEOUT 600
      ENVIRONMENT "WREN_PORT=$<TARGET_FILE:wren_port>;WREN_INVOKE=$<TARGET_FILE:wren_invoke>;WREN_SOURCE_DIR=${CMAKE_SOURCE_DIR};WRENPORT_BUILD_DIR=${CMAKE_BINARY_DIR};WREN_ARTIFACTS=${WREN_DESKTOP_ARTIFACTS}/${suite_name};DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent")
  endforeach()
endif()
