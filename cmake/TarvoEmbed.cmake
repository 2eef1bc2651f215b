# tarvo_embed_file(TARGET SYMBOL FILE): links FILE into TARGET's read-only data with an assembler
# .incbin, as the byte array SYMBOL and its size SYMBOL_SIZE (a 64-bit integer). The build
# recompiles the object when FILE changes.
enable_language(ASM)
set(TARVO_EMBEDDED_FILE_TEMPLATE "${CMAKE_CURRENT_LIST_DIR}/embedded_file.S.in")

function(tarvo_embed_file target SYMBOL FILE)
  set(_asm "${CMAKE_CURRENT_BINARY_DIR}/embedded/${SYMBOL}.S")
  configure_file("${TARVO_EMBEDDED_FILE_TEMPLATE}" "${_asm}" @ONLY)
  # The assembler does not report the .incbin file as a dependency: name it here.
  set_source_files_properties("${_asm}" PROPERTIES OBJECT_DEPENDS "${FILE}")
  target_sources(${target} PRIVATE "${_asm}")
endfunction()
