# The front end's own tests: Vitest unit tests, and browser tests of the built page in headless
# Chromium (labelled desktop, like every test that drives a browser or a window).
find_program(WREN_NPM npm REQUIRED)
add_test(NAME ui_unit COMMAND ${WREN_NPM} test WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui)
set_tests_properties(ui_unit PROPERTIES TIMEOUT 600 LABELS ui)
add_test(NAME ui_browser COMMAND ${WREN_NPM} run test:browser WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui)
set_tests_properties(ui_browser PROPERTIES TIMEOUT 600 LABELS desktop)
