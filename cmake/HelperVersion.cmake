# The privileged helper's version: the project's release (its three numbers) and a fourth
# number made from the helper's own inputs, so that a build whose helper changed carries a new
# version (which an installed helper takes through its update route) and one whose helper did
# not carries the same (which leaves the installed helper alone).
#
#   tams_helper_version(DIR RELEASE OUT_VERSION OUT_INPUTS)
#     DIR      the helper's source folder (privhelper/)
#     RELEASE  the project's version line (v1.2.3 or v1.2.3-rc4)
#
# Also a script, for tests: cmake -DDIR=... -DRELEASE=... -P HelperVersion.cmake prints it.
function(tams_helper_version dir release out_version out_inputs)
  file(GLOB inputs
       ${dir}/*.cc ${dir}/*.h ${dir}/*.in ${dir}/tamsider-privhelper.* ${dir}/CMakeLists.txt
       ${dir}/wire/*.cc ${dir}/wire/*.h ${dir}/wire/CMakeLists.txt)
  list(FILTER inputs EXCLUDE REGEX "_(test|fuzz)\\.cc$")
  list(SORT inputs)
  set(digest "")
  foreach(f IN LISTS inputs)
    file(SHA256 ${f} h)
    file(RELATIVE_PATH rel ${dir} ${f})
    string(APPEND digest "${rel} ${h}\n")
  endforeach()
  string(SHA256 digest "${digest}")
  string(SUBSTRING "${digest}" 0 7 digest)
  math(EXPR build "0x${digest}")
  if(NOT release MATCHES "^v?([0-9]+)\\.([0-9]+)\\.([0-9]+)")
    message(FATAL_ERROR "privileged helper: the release ${release} is not v1.2.3")
  endif()
  set(${out_version} "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.${build}" PARENT_SCOPE)
  set(${out_inputs} "${inputs}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tams_helper_version("${DIR}" "${RELEASE}" version inputs)
  message("${version}")
endif()
