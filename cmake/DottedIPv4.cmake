# dotted_ipv4(<result> <text>): TRUE when <text> is four decimal numbers from
# 0 to 255 without leading zeros. inet_addr() would read "010" as octal and
# turn a typo into 255.255.255.255, so nothing looser is accepted.
function(dotted_ipv4 result text)
  set(octet "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])")
  if(text MATCHES "^${octet}\\.${octet}\\.${octet}\\.${octet}$")
    set(${result} TRUE PARENT_SCOPE)
  else()
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()
