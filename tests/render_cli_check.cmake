# One command-line check of kelvra-render, run by ctest as
#   cmake -DTOOL=<kelvra-render> -DWORK_DIR=<dir> -DEXPECT_STATUS=<n> "-DTOOL_ARGS=<a|b|...>"
#         [-DEXPECT_PGM_SIZE=<n>] [-DOUT=<file>] [-DSAME_AS=<file>] [-DEXPECT_STDERR=<regex>]
#         [-DSNAPSHOT=<file>] [-DEXPECT_STDOUT=<regex>] ["-DREFERENCE_ARGS=<a|b|...>"] -P render_cli_check.cmake
# It checks the exit status, the usage text on stderr, the PGM header and length, that a second output is
# byte-identical, and that a snapshot file starts with the snapshot header.
string(REPLACE "|" ";" TOOL_ARGS "${TOOL_ARGS}")
string(REPLACE "|" ";" REFERENCE_ARGS "${REFERENCE_ARGS}")
file(MAKE_DIRECTORY "${WORK_DIR}")
if(REFERENCE_ARGS)
    # The image the checked one must equal.
    execute_process(COMMAND "${TOOL}" ${REFERENCE_ARGS} WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE status)
    if(NOT status STREQUAL "0")
        message(FATAL_ERROR "reference run failed with status ${status}")
    endif()
endif()
execute_process(COMMAND "${TOOL}" ${TOOL_ARGS}
    WORKING_DIRECTORY "${WORK_DIR}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status STREQUAL EXPECT_STATUS)
    message(FATAL_ERROR "exit status ${status}, expected ${EXPECT_STATUS}\nstdout: ${out}\nstderr: ${err}")
endif()
if(DEFINED EXPECT_STDERR AND NOT err MATCHES "${EXPECT_STDERR}")
    message(FATAL_ERROR "stderr does not match '${EXPECT_STDERR}':\n${err}")
endif()
if(DEFINED EXPECT_STDOUT AND NOT out MATCHES "${EXPECT_STDOUT}")
    message(FATAL_ERROR "stdout does not match '${EXPECT_STDOUT}':\n${out}")
endif()
if(EXPECT_STATUS STREQUAL "2" AND NOT err MATCHES "usage: kelvra-render")
    message(FATAL_ERROR "no usage text on stderr:\n${err}")
endif()
if(DEFINED EXPECT_PGM_SIZE)
    set(header "P5\n${EXPECT_PGM_SIZE} ${EXPECT_PGM_SIZE}\n255\n")
    string(LENGTH "${header}" headerLength)
    file(READ "${WORK_DIR}/${OUT}" head LIMIT ${headerLength})
    if(NOT head STREQUAL header)
        message(FATAL_ERROR "PGM header is '${head}', expected '${header}'")
    endif()
    file(SIZE "${WORK_DIR}/${OUT}" bytes)
    math(EXPR expected "${headerLength} + ${EXPECT_PGM_SIZE} * ${EXPECT_PGM_SIZE}")
    if(NOT bytes EQUAL expected)
        message(FATAL_ERROR "PGM has ${bytes} bytes, expected ${expected}")
    endif()
endif()
if(DEFINED SAME_AS)
    execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${WORK_DIR}/${OUT}" "${WORK_DIR}/${SAME_AS}"
        RESULT_VARIABLE different)
    if(different)
        message(FATAL_ERROR "${OUT} differs from ${SAME_AS}")
    endif()
endif()
if(DEFINED SNAPSHOT)
    # "KELVRAf", the single-precision snapshot mark.
    file(READ "${WORK_DIR}/${SNAPSHOT}" magic LIMIT 7 HEX)
    if(NOT magic STREQUAL "4b454c56524166")
        message(FATAL_ERROR "snapshot starts with '${magic}'")
    endif()
endif()
