# Byte-identity of every example and benchmark case with the outputs recorded from the
# baseline build in bench/reference/ (the longest case is left out here; bench/identity.py
# check without --quick runs them all).
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
    add_test(NAME bench_identity
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/identity.py check
                     --client $<TARGET_FILE:quonClient> --quick)
    set_tests_properties(bench_identity PROPERTIES LABELS bench TIMEOUT 600)
else()
    message(WARNING "python3 not found: the byte-identity check bench_identity is not registered")
endif()
