# DOS programs assembled by NASM from this tree's sources (KLANGOR.COM and
# the driver's test program): one NASM command line for every one.
#
# klangor_assemble_com(<target> <source> <output>) assembles <source> with
# -f bin into <output> (a .COM path), with the tree's root on the include
# path, the build stamp of cmake/source_date.cmake as KLANGOR_BUILD_STAMP,
# the release as KLANGOR_VERSION and a listing (<stem>.lst) beside it. NASM runs in the output's folder, so
# the symbol map the source names with its map directive lands there too.

find_program(KLANGOR_NASM nasm REQUIRED)

# What a program may include: every assembly source of the program. (NASM's
# own dependency output leaves included files out while it assembles.)
file(GLOB KLANGOR_ASM_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/machine/dos/*.asm ${CMAKE_SOURCE_DIR}/machine/dos/*.inc
     ${CMAKE_SOURCE_DIR}/driver/*.asm ${CMAKE_SOURCE_DIR}/driver/*.inc
     ${CMAKE_SOURCE_DIR}/player/*.asm ${CMAKE_SOURCE_DIR}/player/*.inc)

function(klangor_assemble_com target source output)
    cmake_path(GET output PARENT_PATH dir)
    cmake_path(GET output STEM stem)
    file(MAKE_DIRECTORY ${dir})
    add_custom_command(
        OUTPUT ${output}
        BYPRODUCTS ${dir}/${stem}.lst ${dir}/${stem}.map
        COMMAND ${KLANGOR_NASM} -f bin -I ${CMAKE_SOURCE_DIR}/
                "-DKLANGOR_BUILD_STAMP='${KLANGOR_BUILD_STAMP}'"
                "-DKLANGOR_VERSION='${KLANGOR_VERSION}'"
                -l ${dir}/${stem}.lst -o ${output} ${source}
        DEPENDS ${source} ${KLANGOR_ASM_SOURCES}
        WORKING_DIRECTORY ${dir}
        COMMENT "Assembling ${stem}.COM"
        VERBATIM)
    add_custom_target(${target} ALL DEPENDS ${output})
endfunction()
