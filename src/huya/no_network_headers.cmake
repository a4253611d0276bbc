# Fails the build when a file of the service records includes a networking
# header: the records must stay usable without sockets.
file(GLOB files "${DIR}/*.hpp" "${DIR}/*.cpp")
foreach(file IN LISTS files)
  file(STRINGS "${file}" hits REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](boost/(asio|beast)|openssl/)")
  if(hits)
    message(FATAL_ERROR "${file} includes a networking header: ${hits}")
  endif()
endforeach()
