# Script mode: writes the installed copy of one public header, whose includes of
# the other public headers take the installed form <kest/LAYER/NAME.h>.
#   cmake -DIN=<source header> -DOUT=<installed copy> -DLIST=<public-headers.txt> -P this
# The sources keep their "LAYER/NAME.h" form, which the build finds from the
# source root; an installed program needs only <prefix>/include on its path. A
# quoted include of a header that is not installed fails the build: the copy
# would compile for nobody.
cmake_minimum_required(VERSION 3.25)
file(STRINGS ${LIST} _public REGEX "^[^#]")
file(READ ${IN} _text)
set(_include "#[ \t]*include[ \t]*\"([^\"]+)\"")
string(REGEX MATCHALL "${_include}" _quoted "${_text}")
foreach(_directive IN LISTS _quoted)
  string(REGEX REPLACE "${_include}" "\\1" _target "${_directive}")
  if(NOT _target IN_LIST _public)
    message(FATAL_ERROR "${IN}: includes \"${_target}\", which is not installed")
  endif()
endforeach()
string(REGEX REPLACE "${_include}" "#include <kest/\\1>" _text "${_text}")
# Written only when it changes, so that a rebuild leaves the copies' times alone.
if(EXISTS ${OUT})
  file(READ ${OUT} _old)
  if(_old STREQUAL _text)
    return()
  endif()
endif()
file(WRITE ${OUT} "${_text}")
