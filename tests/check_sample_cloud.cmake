# The sample maker: its default scene stays byte for byte the same (the demo, the documentation's
# figures and the tests that read it rely on it), and --points N writes exactly N points.
# Usage: cmake -DMAKER=path/to/make_sample_cloud -DDIR=scratch/dir -P check_sample_cloud.cmake
file(MAKE_DIRECTORY ${DIR})

execute_process(COMMAND ${MAKER} ${DIR}/default.ply RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "make_sample_cloud failed: ${rc}")
endif()
file(MD5 ${DIR}/default.ply md5)
if(NOT md5 STREQUAL "33d72e7a821ab87e57d8b5dbfce79f2b")
  message(FATAL_ERROR "the default sample scene changed (md5 ${md5})")
endif()

foreach(n 1000 54321 1234567)
  execute_process(COMMAND ${MAKER} --points ${n} ${DIR}/points.ply RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "make_sample_cloud --points ${n} failed: ${rc}")
  endif()
  file(READ ${DIR}/points.ply header LIMIT 400)
  string(FIND "${header}" "end_header\n" end)
  string(FIND "${header}" "element vertex ${n}\n" declared)
  file(SIZE ${DIR}/points.ply size)
  math(EXPR expected "${end} + 11 + 15 * ${n}")
  if(declared EQUAL -1 OR NOT size EQUAL expected)
    message(FATAL_ERROR "--points ${n}: header or size (${size} bytes, ${expected} expected) off")
  endif()
endforeach()
file(REMOVE_RECURSE ${DIR})
