# The build's date and time: the last commit's, so that two builds of one
# commit give the same bytes (the DOS program's identification text, the
# manual pages, the software map, the distribution's file dates).
# SOURCE_DATE_EPOCH in the environment wins, as reproducible-build practice
# has it; outside a git checkout and without it, the epoch is 0.
#
# Sets KLANGOR_SOURCE_DATE_EPOCH (seconds since 1970, UTC),
# KLANGOR_DATE (YYYY-MM-DD) and KLANGOR_BUILD_STAMP (YYYY-MM-DD HH:MM:SS).

if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    set(KLANGOR_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
    set(KLANGOR_SOURCE_DATE_EPOCH 0)
    find_package(Git QUIET)
    if(GIT_FOUND)
        execute_process(
            COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
            WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
            OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
            RESULT_VARIABLE git_result ERROR_QUIET)
        if(git_result EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
            set(KLANGOR_SOURCE_DATE_EPOCH ${commit_time})
        endif()
        # A new commit or checkout moves HEAD's log: configure again then, so
        # that the date follows the commit.
        execute_process(
            COMMAND ${GIT_EXECUTABLE} rev-parse --git-path logs/HEAD
            WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
            OUTPUT_VARIABLE head_log OUTPUT_STRIP_TRAILING_WHITESPACE
            RESULT_VARIABLE git_result ERROR_QUIET)
        if(git_result EQUAL 0)
            cmake_path(ABSOLUTE_PATH head_log BASE_DIRECTORY ${CMAKE_SOURCE_DIR})
            if(EXISTS ${head_log})
                set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${head_log})
            endif()
        endif()
    endif()
endif()

# string(TIMESTAMP) reads SOURCE_DATE_EPOCH from the environment.
set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${KLANGOR_SOURCE_DATE_EPOCH})
string(TIMESTAMP KLANGOR_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP KLANGOR_BUILD_STAMP "%Y-%m-%d %H:%M:%S" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")
