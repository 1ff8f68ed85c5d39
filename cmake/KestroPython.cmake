# Finds the CPython 3.12 interpreter and its development files.
#
# An interpreter named by -DPython3_EXECUTABLE (or -DKESTRO_PYTHON_EXE) is used
# or refused; a refused one is not kept in the cache.  Otherwise the candidates
# are, in order: the interpreter an earlier configure of this folder chose,
# python3.12 on PATH, then $HOME/.pyenv/versions/3.12.*/bin/python3.12, newest
# first.  Each candidate is *run*: a pyenv shim named python3.12 exists on PATH
# but fails when the version is not selected, so a name on PATH proves nothing.
# A candidate must also have the headers and the library the modules and the
# embedding tests are built against; one without them is passed over, so a
# partial install ahead on PATH does not hide a complete one.  The chosen
# interpreter (its own sys.executable) is kept in KESTRO_PYTHON_EXE and checked
# again at every configure.

set(_kestro_python_check [=[
import os, sys, sysconfig
assert sys.version_info[:2] == (3, 12), "version %d.%d" % sys.version_info[:2]
include = sysconfig.get_paths()["include"]
assert os.path.isfile(os.path.join(include, "Python.h")), "no Python.h in " + include
libdir, library = sysconfig.get_config_var("LIBDIR"), sysconfig.get_config_var("LDLIBRARY")
assert libdir and library and os.path.isfile(os.path.join(libdir, library)), \
    "no %s in %s" % (library, libdir)
print(sys.executable)
]=])

# Sets out_var to the candidate's sys.executable when it is a complete 3.12,
# else to "" and appends why to _kestro_python_rejected.
function(_kestro_python_probe candidate out_var)
  execute_process(
    COMMAND "${candidate}" -c "${_kestro_python_check}"
    OUTPUT_VARIABLE _exe OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_VARIABLE _err ERROR_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _rc)
  if(_rc EQUAL 0 AND EXISTS "${_exe}")
    set(${out_var} "${_exe}" PARENT_SCOPE)
    return()
  endif()
  set(${out_var} "" PARENT_SCOPE)
  # The reason is one line: the exception's last line after a traceback, else
  # the first line (a pyenv shim explains itself first and then gives tips).
  # A candidate that cannot be run at all prints nothing; its result then says
  # why ("No such file or directory").
  string(REPLACE ";" "," _text "${_err}")
  string(REGEX MATCHALL "[^\n]+" _lines "${_text}")
  set(_why "")
  if(_lines)
    if(_text MATCHES "Traceback \\(most recent call last\\)")
      list(GET _lines -1 _why)
    else()
      list(GET _lines 0 _why)
    endif()
    string(STRIP "${_why}" _why)
  endif()
  if(_rc EQUAL 0)
    set(_why "its sys.executable '${_exe}' does not exist")
  elseif(NOT _rc MATCHES "^[0-9]+$")
    set(_why "${_rc}")
  elseif(_why STREQUAL "")
    set(_why "exit status ${_rc}")
  endif()
  set(_kestro_python_rejected "${_kestro_python_rejected}\n  ${candidate}: ${_why}" PARENT_SCOPE)
endfunction()

# A -DPython3_EXECUTABLE or -DKESTRO_PYTHON_EXE that differs from the last
# choice is a request: it is used, or the configure stops saying why.
set(_requested "")
foreach(_given IN ITEMS "${Python3_EXECUTABLE}" "${KESTRO_PYTHON_EXE}")
  if(_given AND NOT "${_given}" STREQUAL "${_KESTRO_PYTHON_CHOSEN}")
    set(_requested "${_given}")
    break()
  endif()
endforeach()

set(_kestro_python_rejected "")
set(_found "")
if(_requested)
  _kestro_python_probe("${_requested}" _found)
  if(NOT _found)
    # The refused name must not stay in the cache, or every later configure
    # would refuse it again: the entries go back to the last choice (or are
    # dropped, so the next configure searches).
    if(_KESTRO_PYTHON_CHOSEN)
      set(KESTRO_PYTHON_EXE "${_KESTRO_PYTHON_CHOSEN}" CACHE FILEPATH "The CPython 3.12 interpreter" FORCE)
      set(Python3_EXECUTABLE "${_KESTRO_PYTHON_CHOSEN}" CACHE FILEPATH "" FORCE)
      set(_next "keeps ${_KESTRO_PYTHON_CHOSEN}")
    else()
      unset(KESTRO_PYTHON_EXE CACHE)
      unset(Python3_EXECUTABLE CACHE)
      set(_next "searches for one")
    endif()
    message(FATAL_ERROR
      "The requested Python interpreter is not a usable CPython 3.12:"
      "${_kestro_python_rejected}\n"
      "It must be CPython 3.12 with its headers and shared library. The request is "
      "not kept: a configure without -DPython3_EXECUTABLE ${_next}.")
  endif()
else()
  set(_candidates ${_KESTRO_PYTHON_CHOSEN})
  # Places that gave no candidate at all are named too, so that the message
  # says everything that was searched.
  set(_kestro_python_absent "")
  find_program(_kestro_path_python python3.12 NO_CACHE)
  if(_kestro_path_python)
    list(APPEND _candidates "${_kestro_path_python}")
  else()
    string(APPEND _kestro_python_absent "\n  python3.12 on PATH: none")
  endif()
  set(_pyenv_glob "$ENV{HOME}/.pyenv/versions/3.12.*/bin/python3.12")
  file(GLOB _pyenv_pythons "${_pyenv_glob}")
  if(NOT _pyenv_pythons)
    string(APPEND _kestro_python_absent "\n  ${_pyenv_glob}: no match")
  endif()
  list(SORT _pyenv_pythons COMPARE NATURAL ORDER DESCENDING)
  list(APPEND _candidates ${_pyenv_pythons})
  list(REMOVE_DUPLICATES _candidates)
  foreach(_c IN LISTS _candidates)
    _kestro_python_probe("${_c}" _found)
    if(_found)
      break()
    endif()
  endforeach()
  if(NOT _found)
    message(FATAL_ERROR
      "CPython 3.12 with its headers and shared library was not found. Tried:"
      "${_kestro_python_rejected}${_kestro_python_absent}\n"
      "Install CPython 3.12 with its headers and shared library (for example under "
      "$ENV{HOME}/.pyenv/versions/3.12.x) or pass -DPython3_EXECUTABLE=/path/to/python3.12.")
  endif()
endif()

# All three entries name the choice, so that the next configure starts from
# it unless a new -DPython3_EXECUTABLE (or -DKESTRO_PYTHON_EXE) is given.
set(_KESTRO_PYTHON_CHOSEN "${_found}" CACHE INTERNAL "")
set(KESTRO_PYTHON_EXE "${_found}" CACHE FILEPATH "The CPython 3.12 interpreter" FORCE)
set(Python3_EXECUTABLE "${_found}" CACHE FILEPATH "" FORCE)
find_package(Python3 3.12 EXACT REQUIRED COMPONENTS Interpreter Development.Module Development.Embed)

execute_process(
  COMMAND "${Python3_EXECUTABLE}" -c "import sys; print(sys.base_prefix)"
  OUTPUT_VARIABLE KESTRO_PYTHON_HOME OUTPUT_STRIP_TRAILING_WHITESPACE)
message(STATUS "CPython 3.12: ${Python3_EXECUTABLE} (home ${KESTRO_PYTHON_HOME})")
