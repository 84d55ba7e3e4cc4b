# Fails when code above protocol/ names the generated wire types: the
# protocol's nodes are the only way to them, so a schema change stays inside
# protocol/. Run as a test:
#   cmake -DROOT=<source root> -P cmake/CheckWireTypes.cmake
file(GLOB_RECURSE sources RELATIVE ${ROOT} ${ROOT}/include/* ${ROOT}/store/*.h ${ROOT}/store/*.cpp
  ${ROOT}/client/*.h ${ROOT}/client/*.cpp ${ROOT}/chat/*.h ${ROOT}/chat/*.cpp
  ${ROOT}/social/*.h ${ROOT}/social/*.cpp ${ROOT}/facade/*.h ${ROOT}/facade/*.cpp)
set(wire_type "(^|[^A-Za-z0-9_])pb::|\\.pb\\.h[\">]")
set(found "")
foreach(source ${sources})
  file(STRINGS ${ROOT}/${source} lines REGEX "${wire_type}")
  foreach(line ${lines})
    string(APPEND found "\n  ${source}: ${line}")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "generated wire types named above protocol/:${found}")
endif()
