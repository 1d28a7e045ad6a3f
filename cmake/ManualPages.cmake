# install_manual_pages(PAGE...): installs each manual page, a roff source
# named NAME.SECTION, into man<SECTION> of CMAKE_INSTALL_MANDIR, with a
# symbolic link for every other name its NAME section gives, so that
# `man config_init` finds nvstore(3) as it finds the pages of a Debian
# package. The pages are written by hand; nothing is made by running a
# program.
include(GNUInstallDirs)

# The names that the NAME section of the page at `path` gives: its lines up
# to the "\-" that starts the summary, separated by commas.
function(manual_page_names path out)
  file(READ ${path} text)
  string(REGEX MATCH "\n\\.SH NAME\n[^.][^\n]*(\n[^.][^\n]*)*" name_section "${text}")
  string(FIND "${name_section}" "\\-" summary)
  if(NOT name_section OR summary EQUAL -1)
    message(FATAL_ERROR "${path}: no NAME section with names, \"\\-\" and a summary")
  endif()
  string(SUBSTRING "${name_section}" 0 ${summary} names)
  string(REPLACE "\n.SH NAME\n" "" names "${names}")
  string(REPLACE "\\%" "" names "${names}")
  string(REGEX REPLACE "[ \t\n]" "" names "${names}")
  string(REPLACE "," ";" names "${names}")
  set(${out} ${names} PARENT_SCOPE)
endfunction()

function(install_manual_pages)
  foreach(page ${ARGN})
    get_filename_component(path ${page} ABSOLUTE)
    get_filename_component(file ${path} NAME)
    string(REGEX MATCH "[^.]+$" section ${file})
    string(REGEX REPLACE "\\.[^.]+$" "" own_name ${file})
    set(directory ${CMAKE_INSTALL_MANDIR}/man${section})
    install(FILES ${path} DESTINATION ${directory})
    # A new name in the page configures the build again.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
    manual_page_names(${path} names)
    if(NOT own_name IN_LIST names)
      message(FATAL_ERROR "${path}: its NAME section does not name ${own_name}")
    endif()
    list(REMOVE_ITEM names ${own_name})
    foreach(name ${names})
      install(CODE "
        set(_directory \"${directory}\")
        if(NOT IS_ABSOLUTE \"\${_directory}\")
          set(_directory \"\${CMAKE_INSTALL_PREFIX}/\${_directory}\")
        endif()
        set(_link \"\$ENV{DESTDIR}\${_directory}/${name}.${section}\")
        message(STATUS \"Installing: \${_link} -> ${file}\")
        file(CREATE_LINK ${file} \"\${_link}\" SYMBOLIC)
        list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_link}\")")
    endforeach()
  endforeach()
endfunction()
