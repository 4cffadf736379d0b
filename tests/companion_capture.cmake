# The capture bridge runs a scripted stand-in for the companion; the capture-mode tests run the
# real companion program.
add_executable(scripted_tapline ${CMAKE_CURRENT_SOURCE_DIR}/support/scripted_tapline.cpp)
target_link_libraries(scripted_tapline PRIVATE wren_core)
add_dependencies(usbpcap_bridge_test scripted_tapline)
add_dependencies(tapline_capture_test tapline)
