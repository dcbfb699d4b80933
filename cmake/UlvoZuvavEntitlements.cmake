# ulvo_zuvav_embed_entitlements(<target> <entitlements-file>)
#
# Embeds an entitlements document into a program, as code signing does on the
# desktop the design comes from: the control library's default file manager
# grants an application group's container only to a program whose embedded
# entitlements name that group. The document is compiled in as a strong
# definition of the symbol the library declares weak.
function(ulvo_zuvav_embed_entitlements target file)
  get_filename_component(_abs "${file}" ABSOLUTE)
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/${target}_entitlements.c")
  add_custom_command(
    OUTPUT "${_out}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${_abs} -DOUTPUT=${_out}
            -P "${ULVO_ZUVAV_ENTITLEMENTS_SCRIPT}"
    DEPENDS "${_abs}" "${ULVO_ZUVAV_ENTITLEMENTS_SCRIPT}"
    COMMENT "Embedding entitlements ${file} into ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${_out}")
endfunction()

set(ULVO_ZUVAV_ENTITLEMENTS_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/UlvoZuvavEmbedFile.cmake")
