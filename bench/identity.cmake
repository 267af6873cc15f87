# Byte-identity of every example and benchmark case with the outputs recorded from the
# baseline build in bench/reference/ (the longest case is left out here; bench/identity.py
# check without --quick runs them all).
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
    add_test(NAME bench_identity
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/identity.py check
                     --client $<TARGET_FILE:quonClient> --quick)
    set_tests_properties(bench_identity PROPERTIES LABELS bench TIMEOUT 600)
    # quon's series outputs of every keyword example and case against the recorded ones.
    add_test(NAME bench_keyword_identity
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/keyword_identity.py check
                     --quon $<TARGET_FILE:quon_cli>)
    set_tests_properties(bench_keyword_identity PROPERTIES LABELS bench TIMEOUT 600)
    # Speed at equal accuracy (bench/equal_accuracy.py, run by hand) on one span, two grids and
    # two steps, so that it cannot rot; it also holds quon run's numbers to quonClient's.
    add_test(NAME bench_equal_accuracy_tiny
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/equal_accuracy.py --tiny
                     --runs 1 --timed 1 --client $<TARGET_FILE:quonClient>
                     --quon $<TARGET_FILE:quon_cli>)
    set_tests_properties(bench_equal_accuracy_tiny PROPERTIES LABELS bench TIMEOUT 600)
    # The two schemes' set-up (bench/scheme_setup.py) once on a small grid.
    add_test(NAME bench_scheme_setup_once
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/scheme_setup.py --runs 1
                     --bins 20 --quon $<TARGET_FILE:quon_cli>)
    set_tests_properties(bench_scheme_setup_once PROPERTIES LABELS bench TIMEOUT 600)
else()
    message(STATUS "python3 not found (Debian: apt-get install python3): the byte-identity checks "
                   "are left out")
endif()

# Bit-for-bit comparison of the time loop and the deposition integral with their plain forms,
# after every step of every case; the printed outputs alone would hide a changed last bit. The
# first 1000 steps of each case here; bench_bitexact without an argument compares all steps.
add_executable(bench_bitexact ${CMAKE_CURRENT_LIST_DIR}/bitexact.cpp)
target_link_libraries(bench_bitexact PRIVATE quon)
target_include_directories(bench_bitexact PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(bench_bitexact PRIVATE QUON_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_test(NAME bench_bitexact COMMAND bench_bitexact 1000)
set_tests_properties(bench_bitexact PROPERTIES LABELS bench TIMEOUT 600)

# The step against the bare serial chain of its production sums, side by side in one run.
add_executable(bench_floor ${CMAKE_CURRENT_LIST_DIR}/floor.cpp)
target_link_libraries(bench_floor PRIVATE quon)
target_include_directories(bench_floor PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(bench_floor PRIVATE QUON_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

# The step of several zones against as many one-zone steps, and a three-zone day (by hand).
add_executable(bench_zones ${CMAKE_CURRENT_LIST_DIR}/zones.cpp)
target_link_libraries(bench_zones PRIVATE quon_output)

# The legacy pass with and without its pathway sums, per step (by hand).
add_executable(bench_pathway_step ${CMAKE_CURRENT_LIST_DIR}/pathway_step.cpp)
target_link_libraries(bench_pathway_step PRIVATE quon)
target_include_directories(bench_pathway_step PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(bench_pathway_step PRIVATE QUON_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
