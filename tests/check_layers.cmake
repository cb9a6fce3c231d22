# Fails when a source of the add-on includes a layer it may not use:
#   api/         nothing of the add-on
#   events/      api/ and log.h only
#   service/     api/, events/, service/
#   worker/      everything but controller/ and ui/
#   ui/          api/, events/, ui/
#   controller/  everything, but never the test seam controller/uicontroller_p.h
# and, given PDF_DIR, the text stack of the PDF library:
#   text/              no qpdf, no fonts/ or content/, nothing above it
#   fonts/fontname.*   Qt only
#   fonts/             not content/, the document or the text stack above it
#   content/           not the document or the text stack above it
#   render/            text/, fonts/, content/ and the document, not the re-layout or
#                      patches above it; and text/ never uses render/
# Usage: cmake -DSOURCE_DIR=<lumomend> [-DPDF_DIR=<pdf>] -P check_layers.cmake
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

if(PDF_DIR)
  # By file name as well as by path, so that "../textlayout.h" counts too.
  set(above "(textlayout|relayout|patch)\\.h|text/")
  set(forbidden_pdf_text "qpdf/|fonts/|content/|render/|(document|textlayout|relayout|patch)\\.h")
  set(forbidden_pdf_fontname "pdf/|\\.\\./|qpdf/|fontconfig|ft2build|freetype")
  set(forbidden_pdf_fonts "${above}|content/|document\\.h")
  set(forbidden_pdf_content "${above}|document\\.h")
  set(forbidden_pdf_render "(relayout|patch)\\.h")
  foreach(layer text fonts content render)
    file(GLOB_RECURSE sources "${PDF_DIR}/${layer}/*.h" "${PDF_DIR}/${layer}/*.cpp")
    foreach(source IN LISTS sources)
      get_filename_component(name "${source}" NAME_WE)
      set(rule "forbidden_pdf_${layer}")
      if(layer STREQUAL "fonts" AND name STREQUAL "fontname")
        set(rule "forbidden_pdf_fontname")
      endif()
      file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]+[\"<]")
      foreach(line IN LISTS includes)
        if(line MATCHES "[\"<][^\">]*(${${rule}})")
          file(RELATIVE_PATH relative "${PDF_DIR}" "${source}")
          string(APPEND failures "  pdf/${relative}: ${line}\n")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(failures)
    message(FATAL_ERROR "Includes across the PDF library's text layers:\n${failures}")
  endif()
endif()
message(STATUS "Layer rule holds")
