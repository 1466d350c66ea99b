# libFuzzer targets for the code that reads untrusted bytes. The main build uses g++, so each
# target is built by clang++ directly from its entry point and the few Qt-free sources it
# needs. Each runs briefly from its checked-in seeds as a test (label fuzz).
find_program(QUILLO_FUZZ_CXX NAMES clang++-14 clang++)

# fuzz_target(<name> [MAX_LEN <bytes>] <sources...> [LIBS <libraries...>]): builds
# fuzz_<name>.cpp of the calling folder with the sources (relative to the project) into
# fuzz_<name>, linked with the system libraries named; its seeds are in corpus/<name> there.
# MAX_LEN bounds the inputs it makes (default 70000).
function(fuzz_target name)
  cmake_parse_arguments(PARSE_ARGV 1 FT "" "MAX_LEN" "LIBS")
  if(NOT FT_MAX_LEN)
    set(FT_MAX_LEN 70000)
  endif()
  set(entry ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_${name}.cpp)
  set(exe ${CMAKE_CURRENT_BINARY_DIR}/fuzz_${name})
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  set(found ${CMAKE_CURRENT_BINARY_DIR}/found_${name})
  if(NOT QUILLO_FUZZ_CXX)
    add_test(NAME fuzz_${name} COMMAND sh -c "echo 'clang++ is missing: not fuzzed'; exit 77")
    set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz SKIP_RETURN_CODE 77)
    return()
  endif()
  set(sources ${FT_UNPARSED_ARGUMENTS})
  list(TRANSFORM sources PREPEND ${PROJECT_SOURCE_DIR}/)
  set(libs ${FT_LIBS})
  list(TRANSFORM libs PREPEND -l)
  # The headers beside the sources: a change there rebuilds the target.
  set(headers)
  foreach(src ${sources})
    get_filename_component(dir ${src} DIRECTORY)
    file(GLOB dir_headers CONFIGURE_DEPENDS ${dir}/*.h)
    list(APPEND headers ${dir_headers})
  endforeach()
  list(REMOVE_DUPLICATES headers)
  add_custom_command(OUTPUT ${exe}
    COMMAND ${QUILLO_FUZZ_CXX} -std=c++20 -g -O1 -pthread -fsanitize=fuzzer,address,undefined
            -fno-sanitize-recover=undefined -DASIO_STANDALONE -DASIO_NO_DEPRECATED
            -DASIO_DISABLE_STD_ALIGNED_ALLOC
            -I${PROJECT_SOURCE_DIR} ${entry} ${sources} ${libs} -o ${exe}
    DEPENDS ${entry} ${sources} ${headers}
    COMMENT "Building fuzz target ${name} with clang++"
    VERBATIM)
  add_custom_target(fuzz_${name}_build ALL DEPENDS ${exe})
  # New inputs go to the build tree; the seeds in the source tree are only read.
  file(MAKE_DIRECTORY ${found})
  add_test(NAME fuzz_${name}
           COMMAND ${exe} -runs=200000 -max_total_time=20 -max_len=${FT_MAX_LEN} ${found} ${seeds})
  set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()
