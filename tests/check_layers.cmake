# Fails when a source of the add-on includes a layer it may not use:
#   api/         nothing of the add-on
#   events/      api/ and log.h only
#   service/     api/, events/, service/
#   worker/      everything but controller/ and ui/
#   ui/          api/, events/, ui/
#   controller/  everything, but never the test seam controller/uicontroller_p.h
# Usage: cmake -DSOURCE_DIR=<lumomend> -P check_layers.cmake
set(forbidden_api "controller/|worker/|service/|events/|ui/")
set(forbidden_events "controller/|worker/|service/|ui/")
set(forbidden_service "controller/|worker/|ui/")
set(forbidden_worker "controller/|ui/")
set(forbidden_ui "controller/|worker/|service/")
set(forbidden_controller "controller/uicontroller_p\\.h")

set(failures "")
foreach(layer api events service worker ui controller)
  file(GLOB_RECURSE sources "${SOURCE_DIR}/${layer}/*.h" "${SOURCE_DIR}/${layer}/*.cpp")
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
    foreach(line IN LISTS includes)
      if(line MATCHES "\"(${forbidden_${layer}})")
        file(RELATIVE_PATH relative "${SOURCE_DIR}" "${source}")
        string(APPEND failures "  ${relative}: ${line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "Includes across the add-on's layers:\n${failures}")
endif()
message(STATUS "Layer rule holds")
