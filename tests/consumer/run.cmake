# Installs the build into a temporary prefix, builds the consumer project against it and runs
# it on a legacy project and a keyword one. Variables: BUILD_DIR, SOURCE_DIR, WORK_DIR,
# PROJECT_FILE, KEYWORD_PROJECT_FILE, CXX, CXX_FLAGS,
# LINKER_FLAGS, GENERATOR (the build's own, so that no other build tool is needed).
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "install failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
                        -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix -DCMAKE_CXX_COMPILER=${CXX}
                        "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}"
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "configuring the consumer failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "building the consumer failed")
endif()
execute_process(COMMAND ${WORK_DIR}/build/quon_consumer ${PROJECT_FILE}
                RESULT_VARIABLE result OUTPUT_VARIABLE out)
message(STATUS "${out}")
if(NOT result EQUAL 0 OR NOT out STREQUAL "3600 of 3600 steps, volume ratio 1.00000, 4157 result bytes\n")
    message(FATAL_ERROR "the consumer gave ${result}: ${out}")
endif()
# The keyword project through the researcher's layer: an hour of 2-s steps with a row a minute
# and the start's, its balance closed (sources, deposition and air exchange all counted).
execute_process(COMMAND ${WORK_DIR}/build/quon_consumer_keyword ${KEYWORD_PROJECT_FILE}
                RESULT_VARIABLE result OUTPUT_VARIABLE out)
message(STATUS "${out}")
if(NOT result EQUAL 0 OR NOT out STREQUAL "1800 of 1800 steps, 61 rows, volume ratio 1.00000\n")
    message(FATAL_ERROR "the keyword consumer gave ${result}: ${out}")
endif()
