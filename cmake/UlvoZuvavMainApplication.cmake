# ulvo_zuvav_add_main_application(<target>
#     IDENTIFIER <bundle identifier>      e.g. com.example.notes
#     [NAME <name shown by desktop tools>] default: the target's name
#     [ENTITLEMENTS <file>]                default: the main application's own
#     [COMPONENT <install component>])     default: CMake's default component
#
# Makes a developer's executable the main application of the launcher agent.
# The agent (package ulvo-zuvav) lives four directory levels inside the main
# application's bundle and starts the program that bundle's manifest names,
# so a product ships its executable and a manifest in that bundle:
#
#   <prefix>/lib/ulvo-zuvav/Ulvo Zuvav.app/
#     Contents/Info.desktop          X-Bundle-Identifier, X-Bundle-Executable
#     Contents/Linux/<executable>    the target, with its entitlements embedded
#     Contents/Library/LoginItems/Ulvo Zuvav Launcher.app/   (package ulvo-zuvav)
#
# The function
#   - embeds the entitlements into the target (unless the project already
#     did with ulvo_zuvav_embed_entitlements), so it reaches the agent's store;
#   - writes the manifest;
#   - adds install rules for the executable and the manifest under
#     lib/ulvo-zuvav/Ulvo Zuvav.app of the install prefix (CPack's Debian
#     generator packages them under /usr, where the agent is);
#   - lays the whole bundle out in the build tree after each build of the
#     target, with a copy of the installed agent nested inside (when one is
#     installed), so the product can be tried before it is packaged. The
#     bundle's folder is the target's property ULVO_ZUVAV_BUNDLE_DIR.
#
# A product's Debian package replaces the demo stand-in main application:
# ULVO_ZUVAV_DEBIAN_MAIN_APPLICATION_{DEPENDS,PROVIDES,CONFLICTS,REPLACES}
# hold the relations to give it (see examples/product-main-app).
function(ulvo_zuvav_add_main_application target)
  cmake_parse_arguments(PARSE_ARGV 1 _arg "" "IDENTIFIER;NAME;ENTITLEMENTS;COMPONENT" "")
  if(_arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "ulvo_zuvav_add_main_application: unexpected arguments: ${_arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET "${target}")
    message(FATAL_ERROR "ulvo_zuvav_add_main_application: there is no target \"${target}\" (call it after add_executable)")
  endif()
  get_target_property(_type "${target}" TYPE)
  get_target_property(_imported "${target}" IMPORTED)
  if(_imported OR NOT _type STREQUAL "EXECUTABLE")
    message(FATAL_ERROR "ulvo_zuvav_add_main_application: \"${target}\" is not an executable built here")
  endif()
  # The identifier is how the agent tells whether the application runs: a
  # manifest without one would make every press start another copy.
  if(NOT _arg_IDENTIFIER MATCHES "^[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+$")
    message(FATAL_ERROR "ulvo_zuvav_add_main_application: IDENTIFIER must be a reverse-DNS name such as "
                        "com.example.app, got \"${_arg_IDENTIFIER}\"")
  endif()
  if(NOT _arg_NAME)
    set(_arg_NAME "${target}")
  endif()
  if(_arg_NAME MATCHES "[\n\r]")
    message(FATAL_ERROR "ulvo_zuvav_add_main_application: NAME must be one line")
  endif()
  get_target_property(_already "${target}" ULVO_ZUVAV_ENTITLEMENTS)
  if(NOT _already)
    if(_arg_ENTITLEMENTS)
      ulvo_zuvav_embed_entitlements(${target} "${_arg_ENTITLEMENTS}")
    else()
      ulvo_zuvav_embed_entitlements(${target})
    endif()
  elseif(_arg_ENTITLEMENTS)
    message(FATAL_ERROR "ulvo_zuvav_add_main_application: \"${target}\" already embeds ${_already}")
  endif()

  get_target_property(_output_name "${target}" OUTPUT_NAME)
  if(NOT _output_name)
    set(_output_name "${target}")
  endif()
  set(_executable "Contents/Linux/${_output_name}${CMAKE_EXECUTABLE_SUFFIX}")
  set(_manifest "${CMAKE_CURRENT_BINARY_DIR}/${target}.Info.desktop")
  file(CONFIGURE OUTPUT "${_manifest}" CONTENT "[Desktop Entry]
Type=Application
Name=${_arg_NAME}
X-Bundle-Identifier=${_arg_IDENTIFIER}
X-Bundle-Executable=${_executable}
")

  set(_install_dir "${ULVO_ZUVAV_MAIN_BUNDLE_INSTALL_DIR}")
  set(_component)
  if(_arg_COMPONENT)
    set(_component COMPONENT "${_arg_COMPONENT}")
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION "${_install_dir}/Contents/Linux" ${_component})
  install(FILES "${_manifest}" DESTINATION "${_install_dir}/Contents" RENAME Info.desktop ${_component})

  # The bundle in the build tree, with the installed agent nested inside: run
  # its launcher and a press starts this build of the product.
  get_filename_component(_bundle_name "${_install_dir}" NAME)
  set(_bundle "${CMAKE_CURRENT_BINARY_DIR}/bundle/${_bundle_name}")
  set(_commands
    COMMAND ${CMAKE_COMMAND} -E make_directory "${_bundle}/Contents/Linux"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${_manifest}" "${_bundle}/Contents/Info.desktop"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "$<TARGET_FILE:${target}>" "${_bundle}/${_executable}")
  set(_launcher_bundle "${ULVO_ZUVAV_INSTALLED_LAUNCHER_BUNDLE}")
  if(_launcher_bundle AND EXISTS "${_launcher_bundle}/Contents/Info.desktop")
    file(RELATIVE_PATH _nested "${ULVO_ZUVAV_INSTALLED_MAIN_BUNDLE}" "${_launcher_bundle}")
    list(APPEND _commands
      COMMAND ${CMAKE_COMMAND} -E copy_directory "${_launcher_bundle}" "${_bundle}/${_nested}")
  else()
    message(STATUS "ulvo_zuvav_add_main_application: the launcher agent is not installed, so the bundle in "
                   "${_bundle} has no launcher (install the package ulvo-zuvav to try it here)")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD ${_commands} VERBATIM)
  set_target_properties(${target} PROPERTIES ULVO_ZUVAV_BUNDLE_DIR "${_bundle}")
endfunction()
