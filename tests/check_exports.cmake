# The add-on's shared library exports its factory and nothing else.
#   -DNM=<nm> -DLIBRARY=<build>/lib/liblumomend.so
execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}"
  OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(exported "")
foreach(line ${lines})
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  # Linker-made markers of the image's sections are no symbols of ours.
  if(NOT name MATCHES "^(__bss_start|_edata|_end|_init|_fini)$")
    list(APPEND exported "${name}")
  endif()
endforeach()
if(NOT exported STREQUAL "lumoai_createUiController")
  message(FATAL_ERROR "liblumomend exports more than its factory: ${exported}")
endif()
