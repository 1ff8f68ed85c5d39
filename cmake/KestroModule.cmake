# Helpers that place extension modules and pure Python files into the package
# tree of the build, ${KESTRO_PYTHON_ROOT}/kestro/...
#
#   kestro_python_module(kestro_geometry_module kestro.scattering.geometry
#                        SOURCES module.cpp ... LIBS kestro_core kestro_geometry_engine)
#   kestro_python_file(kestro.utils.widgets.shape shape.py)
#
# Every package level of a dotted name gets an empty __init__.py. Modules never
# link libpython: the interpreter that loads them provides its symbols.
include_guard(GLOBAL)

# Writes an empty __init__.py for each package of `dotted` (all but the last name).
function(kestro_python_packages dotted)
  string(REPLACE "." ";" _parts "${dotted}")
  list(POP_BACK _parts)
  set(_dir "${KESTRO_PYTHON_ROOT}")
  foreach(_part IN LISTS _parts)
    set(_dir "${_dir}/${_part}")
    if(NOT EXISTS "${_dir}/__init__.py")
      file(WRITE "${_dir}/__init__.py" "")
    endif()
  endforeach()
endfunction()

# Folder of the module `dotted` below the package root, and its last name.
function(_kestro_python_place dotted out_dir out_leaf)
  string(REPLACE "." ";" _parts "${dotted}")
  list(POP_BACK _parts _leaf)
  list(JOIN _parts "/" _sub)
  set(${out_dir} "${KESTRO_PYTHON_ROOT}/${_sub}" PARENT_SCOPE)
  set(${out_leaf} "${_leaf}" PARENT_SCOPE)
endfunction()

# Builds the extension module `dotted` from SOURCES, linked with LIBS.
function(kestro_python_module target dotted)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  kestro_python_packages("${dotted}")
  _kestro_python_place("${dotted}" _dir _leaf)
  Python3_add_library(${target} MODULE WITH_SOABI ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${_leaf}"
    LIBRARY_OUTPUT_DIRECTORY "${_dir}")
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
endfunction()

# Copies the pure Python file `source` into the tree as module `dotted`.
function(kestro_python_file dotted source)
  kestro_python_packages("${dotted}")
  _kestro_python_place("${dotted}" _dir _leaf)
  configure_file("${source}" "${_dir}/${_leaf}.py" COPYONLY)
endfunction()
