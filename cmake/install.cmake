# cmake --install: the host programs in bin/, a manual page for each in
# share/man/man1/, and KLANGOR.COM with the bundled demo in share/klangor/.
include(GNUInstallDirs)

set(KLANGOR_PROGRAMS klangor klangor-sim)
# klangor-prep, where this tree has it.
if(TARGET klangor-prep)
    list(APPEND KLANGOR_PROGRAMS klangor-prep)
endif()

install(TARGETS ${KLANGOR_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Every page is configured (and checked by the tests); the ones of programs
# that are built are installed.
set(KLANGOR_MAN_DIR ${CMAKE_BINARY_DIR}/man)
foreach(page klangor klangor-sim klangor-prep)
    configure_file(${CMAKE_SOURCE_DIR}/docs/man/${page}.1.in ${KLANGOR_MAN_DIR}/${page}.1 @ONLY)
endforeach()
foreach(program ${KLANGOR_PROGRAMS})
    install(FILES ${KLANGOR_MAN_DIR}/${program}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

file(GLOB KLANGOR_DEMO_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/demo/*.raw)
install(FILES ${KLANGOR_DEMO_FILES} DESTINATION ${CMAKE_INSTALL_DATADIR}/klangor)

# KLANGOR.COM comes from a build of its own with the dos preset's settings
# (NASM only) inside this one, so that one build and one install give
# everything.
option(KLANGOR_INSTALL_COM "Build KLANGOR.COM with the host programs and install it in share/klangor" ON)
if(KLANGOR_INSTALL_COM)
    include(ExternalProject)
    set(KLANGOR_COM_BUILD_DIR ${CMAKE_BINARY_DIR}/dos)
    ExternalProject_Add(klangor_com_for_install
        SOURCE_DIR ${CMAKE_SOURCE_DIR}
        BINARY_DIR ${KLANGOR_COM_BUILD_DIR}
        CMAKE_GENERATOR ${CMAKE_GENERATOR}
        CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/dos-com.cmake
        BUILD_COMMAND ${CMAKE_COMMAND} --build ${KLANGOR_COM_BUILD_DIR} --target klangor_com
        BUILD_ALWAYS ON
        BUILD_BYPRODUCTS ${KLANGOR_COM_BUILD_DIR}/KLANGOR.COM
        INSTALL_COMMAND ""
        STEP_TARGETS build
    )
    install(FILES ${KLANGOR_COM_BUILD_DIR}/KLANGOR.COM DESTINATION ${CMAKE_INSTALL_DATADIR}/klangor)
endif()
