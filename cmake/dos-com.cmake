# The dos preset: KLANGOR.COM, the program in 8086 assembly, assembled by
# NASM into a flat real-mode MS-DOS image (machine/dos/CMakeLists.txt).
# Nothing is compiled, so no compiler is looked for.

set(CMAKE_SYSTEM_NAME Generic)

set(KLANGOR_DOS ON CACHE BOOL "Build KLANGOR.COM for MS-DOS instead of the host programs" FORCE)
