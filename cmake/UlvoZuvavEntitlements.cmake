# ulvo_zuvav_embed_entitlements(<target> [<entitlements-file>])
#
# Embeds an entitlements document into a program, as code signing does on the
# desktop the design comes from: the control library's default file manager
# grants an application group's container only to a program whose embedded
# entitlements name that group. The document is compiled in as a strong
# definition of the symbol the library declares weak.
#
# Without a file, the main application's own entitlements are embedded (the
# copy installed with the library, ULVO_ZUVAV_DEFAULT_ENTITLEMENTS).
#
# Works whatever languages the project enables: the generated source is C when
# C is enabled, else C++ (the same text is valid as both). Everything that
# would otherwise surface as a program silently entitled to nothing (no such
# target, a missing or malformed file, a second document for one target) stops
# the configuration with a message instead.
function(ulvo_zuvav_embed_entitlements target)
  if(ARGC GREATER 2)
    message(FATAL_ERROR "ulvo_zuvav_embed_entitlements: expected a target and at most one file, got: ${ARGV}")
  endif()
  if(NOT TARGET "${target}")
    message(FATAL_ERROR "ulvo_zuvav_embed_entitlements: there is no target \"${target}\" (call it after add_executable)")
  endif()
  get_target_property(_aliased "${target}" ALIASED_TARGET)
  if(_aliased)
    set(target "${_aliased}")
  endif()
  get_target_property(_imported "${target}" IMPORTED)
  get_target_property(_type "${target}" TYPE)
  if(_imported OR _type STREQUAL "INTERFACE_LIBRARY" OR _type STREQUAL "UTILITY")
    message(FATAL_ERROR "ulvo_zuvav_embed_entitlements: \"${target}\" is a ${_type}${_imported}; entitlements go into "
                        "a program built here (add_executable)")
  endif()
  get_target_property(_already "${target}" ULVO_ZUVAV_ENTITLEMENTS)
  if(_already)
    message(FATAL_ERROR "ulvo_zuvav_embed_entitlements: \"${target}\" already embeds ${_already}; a program carries "
                        "one entitlements document")
  endif()

  if(ARGC EQUAL 2)
    set(_file "${ARGV1}")
  elseif(ULVO_ZUVAV_DEFAULT_ENTITLEMENTS)
    set(_file "${ULVO_ZUVAV_DEFAULT_ENTITLEMENTS}")
  else()
    message(FATAL_ERROR "ulvo_zuvav_embed_entitlements: no file given and no default entitlements are installed")
  endif()
  get_filename_component(_abs "${_file}" ABSOLUTE)
  if(NOT EXISTS "${_abs}" OR IS_DIRECTORY "${_abs}")
    message(FATAL_ERROR "ulvo_zuvav_embed_entitlements: the entitlements file ${_abs} does not exist")
  endif()
  file(READ "${_abs}" _document)
  string(JSON _type_of_document ERROR_VARIABLE _json_error TYPE "${_document}")
  if(_json_error OR NOT _type_of_document STREQUAL "OBJECT")
    message(FATAL_ERROR "ulvo_zuvav_embed_entitlements: ${_abs} is not a JSON object (${_json_error}); the program "
                        "would be entitled to nothing")
  endif()
  # Re-run the configuration when the document changes, so the checks above
  # see every version of it.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_abs}")

  get_property(_languages GLOBAL PROPERTY ENABLED_LANGUAGES)
  if("C" IN_LIST _languages)
    set(_extension c)
  elseif("CXX" IN_LIST _languages)
    set(_extension cpp)
  else()
    message(FATAL_ERROR "ulvo_zuvav_embed_entitlements: enable C or CXX in project() to build ${target}")
  endif()

  set(_out "${CMAKE_CURRENT_BINARY_DIR}/${target}_entitlements.${_extension}")
  add_custom_command(
    OUTPUT "${_out}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${_abs} -DOUTPUT=${_out}
            -P "${ULVO_ZUVAV_ENTITLEMENTS_SCRIPT}"
    DEPENDS "${_abs}" "${ULVO_ZUVAV_ENTITLEMENTS_SCRIPT}"
    COMMENT "Embedding entitlements ${_file} into ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${_out}")
  set_property(TARGET ${target} PROPERTY ULVO_ZUVAV_ENTITLEMENTS "${_abs}")
endfunction()

set(ULVO_ZUVAV_ENTITLEMENTS_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/UlvoZuvavEmbedFile.cmake")
# In the source tree the main application's document is beside this file's
# folder; the installed package sets the variable before including this file.
if(NOT ULVO_ZUVAV_DEFAULT_ENTITLEMENTS AND EXISTS "${CMAKE_CURRENT_LIST_DIR}/../packaging/Ulvo_Zuvav.entitlements")
  get_filename_component(ULVO_ZUVAV_DEFAULT_ENTITLEMENTS "${CMAKE_CURRENT_LIST_DIR}/../packaging/Ulvo_Zuvav.entitlements"
                         ABSOLUTE)
endif()
