# Network side of the activity client: TLS setup, dialling (with proxy), the
# HTTPS transport and its connection pool. The WebSocket transport adds its
# sources to the same library from wss.cmake.
set(quillot_huya_sources tls.cpp dial.cpp proxy.cpp endpoints.cpp gzip.cpp)
# The HTTPS calls need the packet envelope and the records.
if(TARGET quillot_wup AND TARGET quillot_taf)
  list(APPEND quillot_huya_sources http_connection.cpp http_pool.cpp http_client.cpp)
endif()
list(TRANSFORM quillot_huya_sources PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/")
foreach(src IN LISTS quillot_huya_sources)
  if(NOT EXISTS "${src}")
    list(REMOVE_ITEM quillot_huya_sources "${src}")
  endif()
endforeach()

add_library(quillot_huya STATIC ${quillot_huya_sources})
target_link_libraries(quillot_huya PUBLIC quillot_huya_model ZLIB::ZLIB)
foreach(dep quillot_async quillot_asio quillot_wup)
  if(TARGET ${dep})
    target_link_libraries(quillot_huya PUBLIC ${dep})
  endif()
endforeach()

include(${CMAKE_CURRENT_SOURCE_DIR}/wss.cmake OPTIONAL)
