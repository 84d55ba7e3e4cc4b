# Fails when code above protocol/ names the generated wire types: the
# protocol's nodes are the only way to them, so a schema change stays inside
# protocol/. Run as a test:
#   cmake -DROOT=<source root> -P cmake/CheckWireTypes.cmake
include(${CMAKE_CURRENT_LIST_DIR}/ForbiddenLines.cmake)
quorlin_fail_on_lines("generated wire types named above protocol/" "(^|[^A-Za-z0-9_])pb::|\\.pb\\.h[\">]"
  include/* store/*.h store/*.cpp client/*.h client/*.cpp chat/*.h chat/*.cpp social/*.h social/*.cpp
  facade/*.h facade/*.cpp)
