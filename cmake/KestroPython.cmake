# Finds the CPython 3.12 interpreter and its development files.
#
# Candidates, in order: -DPython3_EXECUTABLE, python3.12 on PATH, then
# $HOME/.pyenv/versions/3.12.*/bin/python3.12.  Each candidate is *run*: a
# pyenv shim named python3.12 exists on PATH but fails when the version is not
# selected, so a name on PATH proves nothing.  The interpreter's own
# sys.executable is cached so that later configures skip the search.

function(_kestro_python_probe candidate out_var)
  execute_process(
    COMMAND "${candidate}" -c "import sys; assert sys.version_info[:2] == (3, 12); print(sys.executable)"
    OUTPUT_VARIABLE _exe OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND EXISTS "${_exe}")
    set(${out_var} "${_exe}" PARENT_SCOPE)
  else()
    set(${out_var} "" PARENT_SCOPE)
  endif()
endfunction()

if(NOT KESTRO_PYTHON_EXE)
  set(_candidates)
  if(Python3_EXECUTABLE)
    list(APPEND _candidates "${Python3_EXECUTABLE}")
  endif()
  find_program(_kestro_path_python python3.12 NO_CACHE)
  if(_kestro_path_python)
    list(APPEND _candidates "${_kestro_path_python}")
  endif()
  file(GLOB _pyenv_pythons "$ENV{HOME}/.pyenv/versions/3.12.*/bin/python3.12")
  list(SORT _pyenv_pythons COMPARE NATURAL ORDER DESCENDING)
  list(APPEND _candidates ${_pyenv_pythons})
  foreach(_c IN LISTS _candidates)
    _kestro_python_probe("${_c}" _found)
    if(_found)
      set(KESTRO_PYTHON_EXE "${_found}" CACHE FILEPATH "The CPython 3.12 interpreter" FORCE)
      break()
    endif()
  endforeach()
  if(NOT KESTRO_PYTHON_EXE)
    message(FATAL_ERROR
      "CPython 3.12 was not found. Tried: ${_candidates}\n"
      "Install CPython 3.12 with its headers and shared library (for example under "
      "$HOME/.pyenv/versions/3.12.x) or pass -DPython3_EXECUTABLE=/path/to/python3.12.")
  endif()
endif()

set(Python3_EXECUTABLE "${KESTRO_PYTHON_EXE}" CACHE FILEPATH "" FORCE)
find_package(Python3 3.12 EXACT REQUIRED COMPONENTS Interpreter Development.Module Development.Embed)

execute_process(
  COMMAND "${Python3_EXECUTABLE}" -c "import sys; print(sys.base_prefix)"
  OUTPUT_VARIABLE KESTRO_PYTHON_HOME OUTPUT_STRIP_TRAILING_WHITESPACE)
message(STATUS "CPython 3.12: ${Python3_EXECUTABLE} (home ${KESTRO_PYTHON_HOME})")
