# WebSocket transport and the transport choice; joins the transport library
# defined in transport.cmake. They build once the envelope, the records and
# the HTTPS transport they lean on are in the tree.
set(_wss_needs wss_command.cpp wss_records.cpp baseinfo.cpp activity.cpp http_client.cpp)
set(_wss_ready TRUE)
foreach(f IN LISTS _wss_needs)
  if(NOT EXISTS "${CMAKE_CURRENT_LIST_DIR}/${f}")
    set(_wss_ready FALSE)
  endif()
endforeach()
if(_wss_ready AND TARGET quillot_wup AND TARGET quillot_async)
  target_sources(quillot_huya PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/wss_session.cpp
    ${CMAKE_CURRENT_LIST_DIR}/wss_client.cpp
    ${CMAKE_CURRENT_LIST_DIR}/client.cpp)
  set_property(GLOBAL PROPERTY QUILLOT_WSS_READY TRUE)
endif()
