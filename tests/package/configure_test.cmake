# cmake -DSOURCE=... -DWORK=... -DGENERATOR=... -DCXX=... -P configure_test.cmake: configures the
# source tree with packages hidden, as on a machine that lacks them. A missing toml++, CLI11 or Eigen
# stops the configure with the Debian package to install; with only a compiler, CMake, CLI11
# and toml++ every optional part is left out with one line naming its package, quon and
# quonClient build, and that quon refuses --format netcdf before it runs.
file(REMOVE_RECURSE ${WORK})

function(configure name expect_failure)
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/${name} -G ${GENERATOR}
                            -DCMAKE_CXX_COMPILER=${CXX} ${ARGN}
                    RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(expect_failure AND NOT failed)
        message(FATAL_ERROR "${name}: the configure went through:\n${out}${err}")
    elseif(NOT expect_failure AND failed)
        message(FATAL_ERROR "${name}: the configure failed:\n${out}${err}")
    endif()
    set(said "${out}${err}" PARENT_SCOPE)
endfunction()

function(expect_said name text)
    string(FIND "${said}" "${text}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${name}: the configure does not say \"${text}\":\n${said}")
    endif()
endfunction()

configure(no-toml TRUE -DCMAKE_DISABLE_FIND_PACKAGE_tomlplusplus=ON)
expect_said(no-toml "toml++ not found (Debian: apt-get install libtomlplusplus-dev)")
configure(no-cli11 TRUE -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON)
expect_said(no-cli11 "CLI11 not found (Debian: apt-get install libcli11-dev)")
configure(no-eigen TRUE -DCMAKE_DISABLE_FIND_PACKAGE_Eigen3=ON)
expect_said(no-eigen "Eigen not found (Debian: apt-get install libeigen3-dev)")

configure(minimal FALSE
          -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
          -DCMAKE_DISABLE_FIND_PACKAGE_Python=ON -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON
          -DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON
          -DCMAKE_DISABLE_FIND_PACKAGE_netCDF=ON)
foreach(line "netCDF-C not found (Debian: apt-get install libnetcdf-dev pkg-config)"
             "GoogleTest not found (Debian: apt-get install libgtest-dev)"
             "Google Benchmark not found (Debian: apt-get install libbenchmark-dev)"
             "(Debian: apt-get install pybind11-dev python3-dev): the Python module is left out"
             "python3 not found (Debian: apt-get install python3)")
    expect_said(minimal "${line}")
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/minimal -j 2 --target quon_cli quonClient
                RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(failed)
    message(FATAL_ERROR "quon and quonClient do not build without the optional packages:\n${out}")
endif()

file(MAKE_DIRECTORY ${WORK}/run)
execute_process(COMMAND ${WORK}/minimal/quon run ${SOURCE}/examples/room.toml --format csv,netcdf
                        --out ${WORK}/run
                RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(GLOB written ${WORK}/run/*)
if(NOT code EQUAL 2 OR NOT out STREQUAL "" OR written OR NOT err STREQUAL
   "quon: error: --format netcdf: this quon was built without netCDF (Debian: apt-get install libnetcdf-dev, then configure and build again)\n")
    message(FATAL_ERROR "--format netcdf without netCDF: exit ${code}, files ${written}\n"
                        "stdout: ${out}\nstderr: ${err}")
endif()
execute_process(COMMAND ${WORK}/minimal/quon run ${SOURCE}/examples/room.toml --quiet
                        --out ${WORK}/run
                RESULT_VARIABLE code ERROR_VARIABLE err)
if(NOT code EQUAL 0 OR NOT EXISTS ${WORK}/run/room.summary.csv)
    message(FATAL_ERROR "quon without the optional packages: exit ${code}: ${err}")
endif()
execute_process(COMMAND ${WORK}/minimal/quonClient RESULT_VARIABLE code OUTPUT_VARIABLE out)
if(NOT code EQUAL 0 OR NOT out MATCHES "^Usage: quonClient")
    message(FATAL_ERROR "quonClient without the optional packages: exit ${code}: ${out}")
endif()
file(REMOVE_RECURSE ${WORK})
