# Which ECHOPROBE_PEER values configuration accepts. Run with cmake -P.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/DottedIPv4.cmake)

set(accepted 127.0.0.1 0.0.0.0 10.20.30.40 255.255.255.255 192.168.1.9)
set(refused "" localhost 1.2.3 1.2.3.4.5 256.1.1.1 1.2.3.999 010.0.0.1 "1.2.3.4 " " 1.2.3.4"
    1..3.4 0x7f.0.0.1 127.1)
set(failures 0)
foreach(address IN LISTS accepted)
  dotted_ipv4(ok "${address}")
  if(NOT ok)
    message(SEND_ERROR "refused '${address}'")
  endif()
endforeach()
foreach(address IN LISTS refused)
  dotted_ipv4(ok "${address}")
  if(ok)
    message(SEND_ERROR "accepted '${address}'")
  endif()
endforeach()
