# Build helpers shared by every package.
#
#   tams_library(NAME base_error SRCS error.cc HDRS error.h DEPS base_log)
#   tams_test(NAME base_error_test SRCS error_test.cc DEPS base_error [LABELS root]
#             [SANITIZE asan tsan])
#   tams_executable(NAME vodu SRCS main.cc DEPS ...)
#   tams_bench(NAME bench_rpc_ping SRCS rpc_ping.cc DEPS ...)
#   tams_fuzz(NAME header_ipv4_fuzz SRCS ipv4_fuzz.cc DEPS ... [CORPUS dir])
#
# SANITIZE names the sanitizer legs (scripts/sanitize) that build and run the test: each one is
# also a CTest label, so `ctest -L asan` lists the ASan leg. Every fuzz replay is in the ASan leg.
#
# Libraries are static. Our own code builds with -Wall -Wextra -Werror; third-party sources
# compiled into a package (llhttp) are marked with tams_third_party().

# -Wrestrict gives false positives in g++ 12 at -O2 on std::string concatenation.
set(TAMS_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND TAMS_WARNINGS -Wno-restrict)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND TAMS_WARNINGS -Wthread-safety)
endif()
# At -O3 g++ 12 reports out-of-bounds moves inside std::vector::insert that cannot happen, and
# strings of aggregate tables as maybe uninitialized.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND TAMS_WARNINGS $<$<CONFIG:Release>:-Wno-array-bounds> $<$<CONFIG:Release>:-Wno-stringop-overflow>
       $<$<CONFIG:Release>:-Wno-stringop-overread> $<$<CONFIG:Release>:-Wno-maybe-uninitialized>)
endif()

# Sanitizer build types: -DCMAKE_BUILD_TYPE=Asan (ASan+UBSan, pools off) or Tsan.
# -g1 keeps what the sanitizers' reports need (functions, files and lines) and makes their build
# directories a fraction of the size that full debug information takes.
# At -O1 g++ 12 also warns of uninitialised reads inside <regex> and <functional> that cannot
# happen; the release build keeps the check.
set(CMAKE_CXX_FLAGS_ASAN "-O1 -g1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  string(APPEND CMAKE_CXX_FLAGS_ASAN " -Wno-maybe-uninitialized")
endif()
set(CMAKE_C_FLAGS_ASAN "${CMAKE_CXX_FLAGS_ASAN}")
set(CMAKE_EXE_LINKER_FLAGS_ASAN "-fsanitize=address,undefined")
# g++ 12 with -fsanitize=thread reports uninitialised reads inside std::expected<shared_ptr>
# moves that cannot happen (the error alternative is active); the release build keeps the check.
set(CMAKE_CXX_FLAGS_TSAN "-O1 -g1 -fno-omit-frame-pointer -fsanitize=thread -Wno-maybe-uninitialized")
set(CMAKE_C_FLAGS_TSAN "${CMAKE_CXX_FLAGS_TSAN}")
set(CMAKE_EXE_LINKER_FLAGS_TSAN "-fsanitize=thread")

# The test programs each carry the full debug information of the libraries they link (about
# 10 GB in all for a RelWithDebInfo build): the linker compresses it, which makes the build
# directory a third of the size; gdb, perf and valgrind read compressed sections as they are.
string(APPEND CMAKE_EXE_LINKER_FLAGS_RELWITHDEBINFO " -Wl,--compress-debug-sections=zlib")

# Pools (packet buffers, chunks, views) can be switched off so that ASan sees every use after free.
option(TAMS_POOLS "Use object pools in the network stack" ON)
if(CMAKE_BUILD_TYPE STREQUAL "Asan")
  set(TAMS_POOLS OFF CACHE BOOL "" FORCE)
endif()
if(TAMS_POOLS)
  add_compile_definitions(TAMS_POOLS=1)
else()
  add_compile_definitions(TAMS_POOLS=0)
endif()

function(_tams_common target)
  target_compile_options(${target} PRIVATE ${TAMS_WARNINGS})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
endfunction()

# The application's core packages (everything under app/ outside a qt/ folder) are toolkit-free:
# records, errors, ordering, view models and presenters are tested without a display. A package
# there that lists a Qt target fails the configuration; views belong in the qt/ folder beside it.
function(_tams_check_no_qt name deps)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT rel MATCHES "^app(/|$)" OR rel MATCHES "(^|/)qt(/|$)")
    return()
  endif()
  foreach(dep ${deps})
    if(dep MATCHES "^Qt[0-9]*::" OR dep MATCHES "^Qt[0-9]*[A-Z]")
      message(FATAL_ERROR "${name} (${rel}): the application's core links no Qt (${dep}); "
                          "put views in a qt/ folder beside it")
    endif()
  endforeach()
endfunction()

# The application's tiers (app/tiers.txt): every library of app/ is noted with its folder, and
# tams_check_app_tiers, called once every package is added, fails on a link to a higher tier that
# the table does not list as one still to move.
function(_tams_note_app_library name)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(rel MATCHES "^app/")
    set_property(GLOBAL APPEND PROPERTY TAMS_APP_LIBRARIES ${name})
    set_property(GLOBAL PROPERTY TAMS_APP_FOLDER_${name} ${rel})
  endif()
endfunction()

# The rank (0 floor … 4 root) of `folder` by the first rule ("rank|glob") that matches it.
function(_tams_app_tier folder rules out)
  foreach(r ${rules})
    string(REPLACE "|" ";" parts "${r}")
    list(GET parts 0 rank)
    list(GET parts 1 glob)
    string(REPLACE "*" "[^/]*" re "${glob}")
    if(folder MATCHES "^${re}(/|$)")
      set(${out} ${rank} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

function(tams_check_app_tiers)
  set(table ${CMAKE_SOURCE_DIR}/app/tiers.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table})
  file(STRINGS ${table} lines)
  set(names floor state frame feature root)
  set(rules "")
  set(listed "")
  foreach(line ${lines})
    if(line MATCHES "^tier +([a-z]+) +([^ ]+)$")
      list(FIND names ${CMAKE_MATCH_1} rank)
      if(rank EQUAL -1)
        message(FATAL_ERROR "app/tiers.txt: no tier ${CMAKE_MATCH_1}")
      endif()
      list(APPEND rules "${rank}|${CMAKE_MATCH_2}")
    elseif(line MATCHES "^upward +([^ ]+) +([^ ]+)$")
      list(APPEND listed "${CMAKE_MATCH_1}>${CMAKE_MATCH_2}")
    endif()
  endforeach()
  get_property(libs GLOBAL PROPERTY TAMS_APP_LIBRARIES)
  set(bad "")
  foreach(lib ${libs})
    get_property(from GLOBAL PROPERTY TAMS_APP_FOLDER_${lib})
    _tams_app_tier(${from} "${rules}" tier)
    if(tier STREQUAL "")
      message(FATAL_ERROR "${lib} (${from}): app/tiers.txt gives its folder no tier")
    endif()
    get_target_property(type ${lib} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${lib} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(deps ${lib} LINK_LIBRARIES)
    endif()
    if(NOT deps)
      continue()
    endif()
    foreach(dep ${deps})
      get_property(to GLOBAL PROPERTY TAMS_APP_FOLDER_${dep})
      if(NOT to)
        continue()
      endif()
      _tams_app_tier(${to} "${rules}" up)
      if(up GREATER tier AND NOT "${from}>${to}" IN_LIST listed)
        list(GET names ${tier} a)
        list(GET names ${up} b)
        string(APPEND bad "\n  ${lib} (${from}, ${a}) links ${dep} (${to}, ${b})")
      endif()
    endforeach()
  endforeach()
  if(bad)
    message(FATAL_ERROR "the application's tiers (app/tiers.txt): a library uses a higher "
                        "tier:${bad}")
  endif()
endfunction()

function(tams_library)
  cmake_parse_arguments(A "" "NAME" "SRCS;HDRS;DEPS" ${ARGN})
  _tams_check_no_qt(${A_NAME} "${A_DEPS}")
  _tams_note_app_library(${A_NAME})
  if(A_SRCS)
    add_library(${A_NAME} STATIC ${A_SRCS} ${A_HDRS})
    _tams_common(${A_NAME})
    target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} Threads::Threads)
  else()
    add_library(${A_NAME} INTERFACE ${A_HDRS})
    target_include_directories(${A_NAME} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${A_NAME} INTERFACE ${A_DEPS} Threads::Threads)
  endif()
endfunction()

function(tams_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SRCS;DEPS;LABELS;SANITIZE" ${ARGN})
  _tams_check_no_qt(${A_NAME} "${A_DEPS}")
  add_executable(${A_NAME} ${A_SRCS})
  _tams_common(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${A_NAME} COMMAND ${A_NAME})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${A_NAME} PROPERTIES TIMEOUT ${A_TIMEOUT})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  foreach(leg ${A_SANITIZE})
    if(NOT leg MATCHES "^(asan|tsan)$")
      message(FATAL_ERROR "${A_NAME}: SANITIZE takes asan and tsan, not ${leg}")
    endif()
  endforeach()
  set_tests_properties(${A_NAME} PROPERTIES LABELS "${A_LABELS};${A_SANITIZE}")
endfunction()

function(tams_executable)
  cmake_parse_arguments(A "" "NAME;OUTPUT_NAME" "SRCS;DEPS" ${ARGN})
  _tams_check_no_qt(${A_NAME} "${A_DEPS}")
  add_executable(${A_NAME} ${A_SRCS})
  _tams_common(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
  if(A_OUTPUT_NAME)
    set_target_properties(${A_NAME} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
  set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

function(tams_bench)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS" ${ARGN})
  if(NOT TARGET benchmark::benchmark)
    message(STATUS "Google Benchmark not found: skipping ${A_NAME}")
    return()
  endif()
  add_executable(${A_NAME} ${A_SRCS})
  _tams_common(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} benchmark::benchmark)
  set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# Fuzz harnesses define LLVMFuzzerTestOneInput. With clang and -DTAMS_FUZZ=ON they link libFuzzer;
# otherwise they link a small driver that runs the saved corpus once, so CI replays every corpus.
# scripts/fuzz makes such a build (clang 16 with libc++). All code is built with libFuzzer's
# coverage so that the mutations follow what the parsers do, not only the harness's own lines.
option(TAMS_FUZZ "Build fuzz harnesses with libFuzzer (clang only)" OFF)
if(TAMS_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TAMS_FUZZ needs clang (scripts/fuzz sets it up)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
function(tams_fuzz)
  cmake_parse_arguments(A "" "NAME;CORPUS" "SRCS;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SRCS})
  _tams_common(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
  if(TAMS_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
    # Debian's libFuzzer is built against libstdc++; the harness itself uses libc++.
    target_link_options(${A_NAME} PRIVATE -fsanitize=fuzzer -Wl,--no-as-needed,-lstdc++,--as-needed)
  else()
    target_link_libraries(${A_NAME} PRIVATE tests_fuzz_driver)
  endif()
  if(A_CORPUS)
    add_test(NAME ${A_NAME} COMMAND ${A_NAME} ${A_CORPUS})
    # A replay is bounded by its corpus and the driver's mutation budget; the limit only catches a
    # hang, with room for the corpus replay under ASan on a loaded or slow host (minutes there).
    set_tests_properties(${A_NAME} PROPERTIES LABELS "fuzz;asan" TIMEOUT 300)
  endif()
endfunction()

# Sources that are not ours (compiled into a package) build without our warning flags.
function(tams_third_party)
  set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "-w")
endfunction()
