# Writes a GResource description listing every file below FILES_DIR under PREFIX.
# cmake -DFILES_DIR=dir -DPREFIX=/com/kivotra/app/ui -DOUTPUT=ui.gresource.xml -P gresource_xml.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var FILES_DIR PREFIX OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "gresource_xml.cmake: ${var} is not set")
  endif()
endforeach()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${FILES_DIR} ${FILES_DIR}/*)
if(NOT "index.html" IN_LIST files)
  message(FATAL_ERROR "gresource_xml.cmake: ${FILES_DIR} has no index.html")
endif()
list(SORT files)

set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n")
string(APPEND xml "  <gresource prefix=\"${PREFIX}\">\n")
foreach(file IN LISTS files)
  string(REPLACE "&" "&amp;" escaped "${file}")
  string(REPLACE "<" "&lt;" escaped "${escaped}")
  string(REPLACE ">" "&gt;" escaped "${escaped}")
  string(APPEND xml "    <file>${escaped}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")

file(WRITE ${OUTPUT} "${xml}")
