# The AppImage, made by the same CPack run as the Debian and RPM packages
# (CPack's External generator hands appimage/make-appimage the install
# tree). Its runtime is ours, linked statically against squashfuse and
# libfuse so that it runs on any x86-64 Linux, whatever the image needs.

set(tavro_static_libraries squashfuse_ll fuse3 zstd lzma z lz4 lzo2)
set(tavro_appimage_libraries)
foreach(name IN LISTS tavro_static_libraries)
  find_library(TAVRO_STATIC_${name} NAMES lib${name}.a)
  list(APPEND tavro_appimage_libraries "${TAVRO_STATIC_${name}}")
endforeach()
find_program(TAVRO_MKSQUASHFS mksquashfs)

if(NOT tavro_appimage_libraries MATCHES "NOTFOUND" AND TAVRO_MKSQUASHFS)
  add_executable(tavro_appimage_runtime appimage/runtime.c)
  target_compile_options(tavro_appimage_runtime PRIVATE -Wall -Wextra)
  include(appimage/host-floor.cmake)
  target_compile_definitions(tavro_appimage_runtime PRIVATE GLIBC_FLOOR="${TAVRO_APPIMAGE_GLIBC_FLOOR}"
    GCC_FLOOR="${TAVRO_APPIMAGE_GCC_FLOOR}")
  target_link_options(tavro_appimage_runtime PRIVATE -static)
  target_link_libraries(tavro_appimage_runtime PRIVATE ${tavro_appimage_libraries} pthread dl)

  set(TAVRO_APPIMAGE_NAME "${TAVRO_PACKAGE_NAME}-${PROJECT_VERSION}-${CMAKE_SYSTEM_PROCESSOR}.AppImage")
  file(GENERATE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/make-appimage.cmake" CONTENT "
execute_process(
  COMMAND \"${CMAKE_CURRENT_SOURCE_DIR}/appimage/make-appimage\" \"\${CPACK_TEMPORARY_DIRECTORY}\"
    \"$<TARGET_FILE:tavro_appimage_runtime>\" \"${TAVRO_APPLICATION_ID}\" \"${TAVRO_EXECUTABLE_NAME}\"
    \"\${CPACK_TOPLEVEL_DIRECTORY}/${TAVRO_APPIMAGE_NAME}\"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR \"make-appimage failed: \${status}\")
endif()
set(CPACK_EXTERNAL_BUILT_PACKAGES \"\${CPACK_TOPLEVEL_DIRECTORY}/${TAVRO_APPIMAGE_NAME}\")
")
  set(CPACK_EXTERNAL_ENABLE_STAGING ON)
  set(CPACK_EXTERNAL_PACKAGE_SCRIPT "${CMAKE_CURRENT_BINARY_DIR}/make-appimage.cmake")
  list(APPEND CPACK_GENERATOR External)
else()
  message(STATUS "No AppImage: static squashfuse and libfuse3 or mksquashfs are missing (scripts/apt/packaging.txt)")
endif()
