# cmake -DSOURCE_DIR=... -DOUTPUT=... -P QuonRevision.cmake, run at every build: writes OUTPUT,
# the definition of quon::source_revision(), with the commit SOURCE_DIR is at ("-dirty" after
# it while tracked files differ from it), or "unknown" where SOURCE_DIR is not the top of a git
# work tree (a copied tree inside another repository must not take that one's commit). OUTPUT
# is rewritten only when its text changes, so an unchanged revision rebuilds nothing.
set(revision unknown)
find_program(QUON_GIT git)
if(QUON_GIT)
    execute_process(COMMAND ${QUON_GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
                    OUTPUT_VARIABLE top RESULT_VARIABLE failed
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT failed)
        file(REAL_PATH "${top}" top)
        file(REAL_PATH "${SOURCE_DIR}" source)
        if(top STREQUAL source)
            # Every tag excluded: the commit id itself, never a tag's name.
            execute_process(COMMAND ${QUON_GIT} -C ${SOURCE_DIR} describe --always --dirty
                                    --abbrev=12 --exclude=*
                            OUTPUT_VARIABLE described RESULT_VARIABLE failed
                            OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
            if(NOT failed AND described MATCHES "^[0-9a-f]+(-dirty)?$")
                set(revision "${described}")
            endif()
        endif()
    endif()
endif()

set(text "// Made by cmake/QuonRevision.cmake at build time.
#include \"quon/version.h\"

const char* quon::source_revision() { return \"${revision}\"; }
")
if(EXISTS ${OUTPUT})
    file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
    file(WRITE ${OUTPUT} "${text}")
endif()
