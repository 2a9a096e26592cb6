# Checks that the AVX2-compiled object shares no function with the portable
# code path. It may define no weak symbol (an inline or template function of
# which the linker keeps one copy for every caller, so that an AVX2 copy
# could run on a processor without AVX2), and every function it exports has
# Avx2 in its name, so that only the AVX2 table and its own path call it.
#   cmake -DNM=nm -DOBJECTS="a.o;b.o;..." -P avx2_symbols.cmake
foreach(object IN LISTS OBJECTS)
  if(object MATCHES "kernels_avx2\\.cpp\\.o(bj)?$")
    set(avx2 "${object}")
  endif()
endforeach()
if(NOT avx2)
  message(FATAL_ERROR "no kernels_avx2 object among the library's objects")
endif()
execute_process(COMMAND "${NM}" -C --defined-only "${avx2}" OUTPUT_VARIABLE symbols
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${avx2}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(faults "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* ([A-Za-z]) (.*)$")
    set(type "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    if(type MATCHES "^[WwVvu]$")
      string(APPEND faults "  shared (weak) symbol: ${name}\n")
    elseif(type STREQUAL "T" AND NOT name MATCHES "Avx2")
      string(APPEND faults "  exported function without Avx2 in its name: ${name}\n")
    endif()
  endif()
endforeach()
if(faults)
  message(FATAL_ERROR "The AVX2 object ${avx2} defines functions that the portable path could "
                      "reach:\n${faults}Keep shared helpers in kernel_loops.h (internal linkage) "
                      "and nothing from the standard library in kernels_avx2.cpp.")
endif()
message(STATUS "${avx2}: no function shared with the portable path")
