# Shared setup of the libFuzzer targets, included by each fuzz/<area>/CMakeLists.txt
# (variables are per directory, hence no include guard).
# Built only by the fuzz preset (clang); run by scripts/fuzz.sh.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "the fuzz targets need clang (libFuzzer): use the fuzz preset")
endif()
set(quillot_fuzz_sanitizers -fsanitize=address,undefined -fno-sanitize-recover=undefined)

# libstdc++ 12 only declares std::expected when __cpp_concepts >= 202002L.
# Clang 16 implements the part <expected> relies on (conditionally trivial
# special members) yet still reports 201907L, so claim the newer level for
# clang before 19, which reports it itself. Undefining first keeps it silent.
set(quillot_fuzz_concepts)
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  set(quillot_fuzz_concepts -U__cpp_concepts -D__cpp_concepts=202002L)
endif()

# Once per build tree: the libraries under test get coverage instrumentation
# and the same sanitizers (the fuzz targets add libFuzzer's own main), and one
# target builds every fuzzer for scripts/fuzz.sh.
get_property(quillot_fuzz_setup_done GLOBAL PROPERTY quillot_fuzz_setup_done)
if(NOT quillot_fuzz_setup_done)
  set_property(GLOBAL PROPERTY quillot_fuzz_setup_done TRUE)
  foreach(lib quillot_taf quillot_wup quillot_huya)
    target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link ${quillot_fuzz_sanitizers}
                                          ${quillot_fuzz_concepts})
  endforeach()
  add_custom_target(quillot_fuzzers)
endif()

# All fuzzers land in one folder, where scripts/fuzz.sh looks for them.
function(quillot_fuzz_target name)
  add_executable(${name} ${ARGN})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer ${quillot_fuzz_sanitizers}
                                         ${quillot_fuzz_concepts})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer ${quillot_fuzz_sanitizers})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz/bin")
  add_dependencies(quillot_fuzzers ${name})
endfunction()

