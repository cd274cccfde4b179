# Toolchain for KLANGOR.COM: a flat real-mode MS-DOS program loaded at 100h.
#
# clang emits 16-bit code with 32-bit operands and addresses (-m16, as GNU
# as's .code16gcc), so the program needs an 80386; the start-up code checks
# for one with 8086 instructions first. NASM assembles the few lines that
# must be assembly and ld.lld links everything into a .COM image with the
# linker script in machine/dos/.

set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)

set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET i386-unknown-none)
# Nothing can be linked the usual way for this target: the compiler checks
# build a static library, and machine/dos links the .COM itself.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Freestanding real-mode code: no exceptions, no RTTI, no run-time type or
# unwind tables, no C library headers (machine/dos/include stands in for the
# few that are used). No SSE or x87: i386 has neither, and -march=i386 keeps
# the compiler from assuming them.
set(CMAKE_CXX_FLAGS_INIT
    "-m16 -march=i386 -ffreestanding -nostdlibinc -fno-exceptions -fno-rtti -fno-pic \
-fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector \
-fno-threadsafe-statics -fomit-frame-pointer -ffunction-sections -fdata-sections")

set(CMAKE_ASM_NASM_OBJECT_FORMAT elf32)

set(KLANGOR_DOS ON CACHE BOOL "Build KLANGOR.COM for MS-DOS instead of the host programs" FORCE)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
