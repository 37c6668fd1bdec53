# cmake -DCPACK=.. -DBUILD_DIR=.. -DOUT=.. -P unpack.cmake
# Builds the Debian package of BUILD_DIR into OUT/deb and unpacks it with `dpkg -x` into OUT/root.
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${CPACK} --config ${BUILD_DIR}/CPackConfig.cmake -G DEB -B ${OUT}/deb
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed (${rc})")
endif()
file(GLOB debs ${OUT}/deb/*.deb)
list(LENGTH debs n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "expected one .deb in ${OUT}/deb, found: ${debs}")
endif()
execute_process(COMMAND dpkg -x ${debs} ${OUT}/root RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dpkg -x ${debs} failed (${rc})")
endif()
message(STATUS "unpacked ${debs} into ${OUT}/root")
