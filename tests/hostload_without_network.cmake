# Runs the host program against a copy of the host's libraries that lacks the
# network module, as on a machine where it cannot be found.
#   -DLIB_DIR=<build>/lib -DPROGRAM=<build>/bin/tst_hostload -DWORK=<scratch dir>
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/lib" "${WORK}/bin")
foreach(library libpxr.so libnzolite.so libtessaplug.so liblumomend.so)
  file(COPY "${LIB_DIR}/${library}" DESTINATION "${WORK}/lib")
endforeach()
file(COPY "${PROGRAM}" DESTINATION "${WORK}/bin")
get_filename_component(name "${PROGRAM}" NAME)
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env
    "LD_LIBRARY_PATH=${WORK}/lib"
    "LUMO_ADDON_LIBRARY=${WORK}/lib/liblumomend.so"
    LUMO_EXPECT_NO_NETWORK=1
    "${WORK}/bin/${name}"
  RESULT_VARIABLE result)
file(REMOVE_RECURSE "${WORK}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "host program without the network module failed: ${result}")
endif()
