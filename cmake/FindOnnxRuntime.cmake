# Finds ONNX Runtime (1.21 or later: the C++ wrapper asks for API version 21).
#
# Looks, in this order, in ONNXRUNTIME_ROOT (a folder with include/ and lib/),
# in an installed CMake package "onnxruntime", and in pkg-config's "libonnxruntime".
# Defines the imported target OnnxRuntime::OnnxRuntime.

if(TARGET OnnxRuntime::OnnxRuntime)
  set(OnnxRuntime_FOUND TRUE)
  return()
endif()

set(ONNXRUNTIME_ROOT "" CACHE PATH "ONNX Runtime folder with include/ and lib/")

if(ONNXRUNTIME_ROOT)
  find_path(OnnxRuntime_INCLUDE_DIR onnxruntime_cxx_api.h
    PATHS "${ONNXRUNTIME_ROOT}/include" "${ONNXRUNTIME_ROOT}/include/onnxruntime"
    NO_DEFAULT_PATH)
  find_library(OnnxRuntime_LIBRARY
    NAMES onnxruntime libonnxruntime.so.1
    PATHS "${ONNXRUNTIME_ROOT}/lib" "${ONNXRUNTIME_ROOT}/lib64"
    NO_DEFAULT_PATH)
  include(FindPackageHandleStandardArgs)
  find_package_handle_standard_args(OnnxRuntime
    REQUIRED_VARS OnnxRuntime_LIBRARY OnnxRuntime_INCLUDE_DIR)
  if(OnnxRuntime_FOUND)
    add_library(OnnxRuntime::OnnxRuntime SHARED IMPORTED)
    set_target_properties(OnnxRuntime::OnnxRuntime PROPERTIES
      IMPORTED_LOCATION "${OnnxRuntime_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${OnnxRuntime_INCLUDE_DIR}")
  endif()
  return()
endif()

find_package(onnxruntime 1.21 CONFIG QUIET)
if(onnxruntime_FOUND AND TARGET onnxruntime::onnxruntime)
  add_library(OnnxRuntime::OnnxRuntime INTERFACE IMPORTED)
  set_target_properties(OnnxRuntime::OnnxRuntime PROPERTIES
    INTERFACE_LINK_LIBRARIES onnxruntime::onnxruntime)
  set(OnnxRuntime_FOUND TRUE)
  return()
endif()

find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(ONNXRUNTIME_PC QUIET IMPORTED_TARGET libonnxruntime>=1.21)
endif()
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(OnnxRuntime REQUIRED_VARS ONNXRUNTIME_PC_FOUND)
if(OnnxRuntime_FOUND)
  add_library(OnnxRuntime::OnnxRuntime INTERFACE IMPORTED)
  set_target_properties(OnnxRuntime::OnnxRuntime PROPERTIES
    INTERFACE_LINK_LIBRARIES PkgConfig::ONNXRUNTIME_PC)
endif()
