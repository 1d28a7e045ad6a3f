# manual_page(TARGET NAME SECTION SUMMARY): NAME.SECTION in the current
# binary directory, made from the help of the program TARGET by
# tools/manual-page, so that the two never differ; built with everything.
function(manual_page target name section summary)
  find_program(HELP2MAN help2man REQUIRED)
  set(_tool ${PROJECT_SOURCE_DIR}/tools/manual-page)
  add_custom_command(OUTPUT ${name}.${section}
      COMMAND ${_tool} $<TARGET_FILE:${target}> ${name} ${section} "${summary}" ${name}.${section}
      DEPENDS ${target} ${_tool})
  add_custom_target(${name}_manual ALL DEPENDS ${name}.${section})
endfunction()
