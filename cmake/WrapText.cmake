include_guard(GLOBAL)

# Fills words into lines of at most `width` characters (a longer word stands alone on its line).
# The first line starts with `first_prefix`, every further one with `next_prefix`; the result has
# no final line feed. Text is written as plain sentences and wrapped here, so that adding a
# sentence needs no reflowing by hand.
function(quillmar_wrap_text out width first_prefix next_prefix text)
  string(STRIP "${text}" text)
  # Words are list items below: a semicolon in the text would split one, so it is kept aside.
  string(ASCII 31 unit)
  string(REPLACE ";" "${unit}" text "${text}")
  string(REGEX REPLACE "[ \t\r\n]+" ";" words "${text}")
  set(result "")
  set(line "${first_prefix}")
  set(line_has_word FALSE)
  foreach(word IN LISTS words)
    string(REPLACE "${unit}" ";" word "${word}")
    if(line_has_word)
      string(LENGTH "${line} ${word}" length)
      if(length GREATER width)
        string(APPEND result "${line}\n")
        set(line "${next_prefix}${word}")
      else()
        string(APPEND line " ${word}")
      endif()
    else()
      string(APPEND line "${word}")
      set(line_has_word TRUE)
    endif()
  endforeach()
  string(APPEND result "${line}")
  set(${out} "${result}" PARENT_SCOPE)
endfunction()
