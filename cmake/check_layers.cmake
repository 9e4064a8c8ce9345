# Build-time run of the layer check: cmake -DSOURCE_ROOT=<repo> -P cmake/check_layers.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/modules.cmake)
zanu_check_layers(${SOURCE_ROOT})
