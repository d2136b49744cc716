include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/WrapText.cmake)

# The releases are written down once, in the AppStream metadata (newest first): version, date
# and notes. The manual page's date and the Debian changelog are made from them, so the newest
# entry must be this build's version.
set(QUILLMAR_METAINFO ${PROJECT_SOURCE_DIR}/data/io.quillmar.Quillmar.metainfo.xml)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUILLMAR_METAINFO})

# XML text to plain text: markup out, the five predefined entities decoded, spaces collapsed.
function(quillmar_xml_text out xml)
  string(ASCII 2 open)
  string(ASCII 3 close)
  string(REGEX REPLACE "<[^>]*>|[${open}${close}]" " " text "${xml}")
  string(REPLACE "&lt;" "<" text "${text}")
  string(REPLACE "&gt;" ">" text "${text}")
  string(REPLACE "&quot;" "\"" text "${text}")
  string(REPLACE "&apos;" "'" text "${text}")
  string(REPLACE "&amp;" "&" text "${text}")
  string(REGEX REPLACE "[ \t\r\n]+" " " text "${text}")
  string(STRIP "${text}" text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

file(READ ${QUILLMAR_METAINFO} quillmar_metainfo_text)
# Parallel lists, newest first; each release's notes are kept in a variable of its own.
set(QUILLMAR_RELEASE_VERSIONS "")
set(QUILLMAR_RELEASE_DATES "")
set(quillmar_rest "${quillmar_metainfo_text}")
while(TRUE)
  string(FIND "${quillmar_rest}" "<release " quillmar_start)
  if(quillmar_start EQUAL -1)
    break()
  endif()
  string(SUBSTRING "${quillmar_rest}" ${quillmar_start} -1 quillmar_rest)
  string(FIND "${quillmar_rest}" "</release>" quillmar_end)
  if(quillmar_end EQUAL -1)
    message(FATAL_ERROR "${QUILLMAR_METAINFO}: a <release> entry without </release>")
  endif()
  string(SUBSTRING "${quillmar_rest}" 0 ${quillmar_end} quillmar_entry)
  string(SUBSTRING "${quillmar_rest}" ${quillmar_end} -1 quillmar_rest)
  string(SUBSTRING "${quillmar_rest}" 10 -1 quillmar_rest)
  if(NOT quillmar_entry MATCHES "^<release version=\"([0-9][0-9.]*[0-9])\" date=\"([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])\">")
    string(REGEX MATCH "^<release[^>]*>" quillmar_tag "${quillmar_entry}")
    message(FATAL_ERROR "${QUILLMAR_METAINFO}: ${quillmar_tag} should read "
      "<release version=\"X.Y.Z\" date=\"YYYY-MM-DD\"> (the Debian changelog is made from it)")
  endif()
  set(quillmar_version "${CMAKE_MATCH_1}")
  list(APPEND QUILLMAR_RELEASE_VERSIONS "${quillmar_version}")
  list(APPEND QUILLMAR_RELEASE_DATES "${CMAKE_MATCH_2}")
  # Each paragraph and list item of the notes is one changelog item.
  string(ASCII 31 quillmar_unit)
  string(REPLACE ";" "${quillmar_unit}" quillmar_entry "${quillmar_entry}")
  # Paragraphs and items are marked with two control characters, so that inline markup
  # (<em>, <code>) inside them does not end the match; xml_text removes it.
  string(ASCII 2 quillmar_open)
  string(ASCII 3 quillmar_close)
  string(REGEX REPLACE "<(p|li)>" "${quillmar_open}" quillmar_entry "${quillmar_entry}")
  string(REGEX REPLACE "</(p|li)>" "${quillmar_close}" quillmar_entry "${quillmar_entry}")
  string(REGEX MATCHALL "${quillmar_open}[^${quillmar_open}${quillmar_close}]*${quillmar_close}"
    quillmar_items "${quillmar_entry}")
  set(QUILLMAR_RELEASE_NOTES_${quillmar_version} "")
  # A semicolon would split a list item: the notes keep it as the unit separator until written.
  foreach(quillmar_item IN LISTS quillmar_items)
    string(REPLACE "${quillmar_unit}" ";" quillmar_item "${quillmar_item}")
    quillmar_xml_text(quillmar_item "${quillmar_item}")
    string(REPLACE ";" "${quillmar_unit}" quillmar_item "${quillmar_item}")
    list(APPEND QUILLMAR_RELEASE_NOTES_${quillmar_version} "${quillmar_item}")
  endforeach()
  if(NOT QUILLMAR_RELEASE_NOTES_${quillmar_version})
    message(FATAL_ERROR "${QUILLMAR_METAINFO}: release ${quillmar_version} has no notes")
  endif()
endwhile()

list(GET QUILLMAR_RELEASE_VERSIONS 0 quillmar_newest)
if(NOT quillmar_newest STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "${QUILLMAR_METAINFO}: the newest release is ${quillmar_newest}, this build is "
    "${PROJECT_VERSION}: add a <release> entry for ${PROJECT_VERSION}, with its date and notes, at the top")
endif()
list(GET QUILLMAR_RELEASE_DATES 0 QUILLMAR_RELEASE_DATE)

# Writes a Debian changelog of every release, newest first, each as Debian revision `revision`.
function(quillmar_write_debian_changelog file package revision maintainer)
  string(ASCII 31 unit)
  set(text "")
  foreach(version date IN ZIP_LISTS QUILLMAR_RELEASE_VERSIONS QUILLMAR_RELEASE_DATES)
    # The date in the form Debian's changelog needs (RFC 5322), at midnight UTC of the release day.
    execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C date -R -u -d "${date}"
      OUTPUT_VARIABLE stamp OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    string(APPEND text "${package} (${version}-${revision}) unstable; urgency=medium\n\n")
    foreach(note IN LISTS QUILLMAR_RELEASE_NOTES_${version})
      string(REPLACE "${unit}" ";" note "${note}")
      quillmar_wrap_text(note 78 "  * " "    " "${note}")
      string(APPEND text "${note}\n")
    endforeach()
    string(APPEND text "\n -- ${maintainer}  ${stamp}\n\n")
  endforeach()
  string(STRIP "${text}" text)
  file(WRITE ${file} "${text}\n")
endfunction()
