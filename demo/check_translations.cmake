# Fails when a text of the editor that goes through tr() has no finished
# German translation: lupdate merges the sources into a copy of the
# translation file, where a new or changed text shows as unfinished.
#   cmake -DLUPDATE=... -DSOURCE_DIR=... -DTS=... -DWORK=... -P check_translations.cmake
file(GLOB sources ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.h)
file(MAKE_DIRECTORY ${WORK})
get_filename_component(name ${TS} NAME)
set(copy ${WORK}/${name})
configure_file(${TS} ${copy} COPYONLY)
execute_process(COMMAND ${LUPDATE} -silent -locations none -no-obsolete ${sources} -ts ${copy}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "lupdate failed: ${out}${err}")
endif()
file(STRINGS ${copy} unfinished REGEX "type=\"unfinished\"|<source>")
set(missing "")
set(last "")
foreach(line IN LISTS unfinished)
  if(line MATCHES "<source>(.*)</source>")
    set(last "${CMAKE_MATCH_1}")
  elseif(line MATCHES "unfinished")
    string(APPEND missing "\n  ${last}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "texts of the editor without a translation in ${name}:${missing}")
endif()
