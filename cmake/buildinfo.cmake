# Build identification printed by "v". GITHEAD and BTIME are taken when the build is configured.
set(BVERSION "${PROJECT_VERSION}")
execute_process(COMMAND git rev-parse --short HEAD
                WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                OUTPUT_VARIABLE GITHEAD OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET)
string(TIMESTAMP BTIME "%Y-%m-%d %H:%M:%S")
