# SPDX-License-Identifier: GPL-3.0-or-later
# LAME ships no pkg-config file on Debian: find the header and library ourselves.
find_path(LAME_INCLUDE_DIR lame/lame.h)
find_library(LAME_LIBRARY NAMES mp3lame)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Lame REQUIRED_VARS LAME_LIBRARY LAME_INCLUDE_DIR)

if(Lame_FOUND AND NOT TARGET Lame::Lame)
  add_library(Lame::Lame UNKNOWN IMPORTED)
  set_target_properties(Lame::Lame PROPERTIES
    IMPORTED_LOCATION "${LAME_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${LAME_INCLUDE_DIR}")
endif()
mark_as_advanced(LAME_INCLUDE_DIR LAME_LIBRARY)
