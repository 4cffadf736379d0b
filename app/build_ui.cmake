# Builds the front end into OUT_DIR (cmake -P, with UI_DIR and OUT_DIR set): installs its packages
# from the committed lockfile when they are missing or the lockfile has changed, then runs its
# build with the output folder redirected, so a build tree never touches ui/dist.
execute_process(COMMAND "${UI_DIR}/../scripts/install-ui-packages.sh" RESULT_VARIABLE installed)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "installing the front end's packages failed in ${UI_DIR}")
endif()
execute_process(COMMAND npm run --silent build -- --outDir "${OUT_DIR}" --emptyOutDir
                WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "the front-end build failed in ${UI_DIR}")
endif()
if(NOT EXISTS "${OUT_DIR}/index.html")
  message(FATAL_ERROR "the front-end build produced no ${OUT_DIR}/index.html")
endif()
