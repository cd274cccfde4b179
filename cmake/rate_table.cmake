# The rates each PC generation plays KLANGOR.COM at, from their one source,
# docs/pc-rates.csv (build/host/bench/klangor_bench_com --csv writes it from
# the emulated processors; a test holds the file against them), in the form
# the manuals print: KLANGOR_RATE_TABLE_TXT (two lines of headings and one
# per processor, plain text of 73 characters, for KLANGOR.TXT),
# KLANGOR_RATE_TABLE_MAN (the same unindented, for the manual pages between
# .nf and .fi), and KLANGOR_RATE_PC_PITCH and KLANGOR_RATE_PC_RECOMMENDED,
# the IBM PC's (the first row's) rates in Hz.

set(KLANGOR_RATE_CSV ${CMAKE_SOURCE_DIR}/docs/pc-rates.csv)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KLANGOR_RATE_CSV})

# `text` padded with blanks to `width`: on the right, or with RIGHT on the left.
function(klangor_pad out text width)
    string(LENGTH "${text}" length)
    math(EXPR missing "${width} - ${length}")
    set(blanks "")
    if(missing GREATER 0)
        string(REPEAT " " ${missing} blanks)
    endif()
    if(ARGV3 STREQUAL "RIGHT")
        set(${out} "${blanks}${text}" PARENT_SCOPE)
    else()
        set(${out} "${text}${blanks}" PARENT_SCOPE)
    endif()
endfunction()

# A share of the processor as the manuals print it: whole percent, or "too
# slow" past the whole processor.
function(klangor_share_text out pct)
    string(REGEX REPLACE "\\..*" "" whole "${pct}")
    string(REGEX MATCH "\\.([0-9])" tenth "${pct}")
    if(CMAKE_MATCH_1 GREATER_EQUAL 5)
        math(EXPR whole "${whole} + 1")
    endif()
    if(whole GREATER 100)
        set(${out} "too slow" PARENT_SCOPE)
    else()
        set(${out} "${whole}%" PARENT_SCOPE)
    endif()
endfunction()

file(STRINGS ${KLANGOR_RATE_CSV} klangor_rate_lines)
list(POP_FRONT klangor_rate_lines klangor_rate_header)
if(NOT klangor_rate_header STREQUAL
   "processor,mhz,tick_clocks,share_8000_pct,share_11025_pct,share_22050_pct,pitch_max_hz,recommended_hz")
    message(FATAL_ERROR "${KLANGOR_RATE_CSV}: not the rate table's columns")
endif()

set(KLANGOR_RATE_HEADER
    "Processor        Tick  Share of the processor at Pitch kept Recommended\n"
    "               clocks  8000 Hz 11025 Hz 22050 Hz      up to        rate")
string(JOIN "" KLANGOR_RATE_HEADER ${KLANGOR_RATE_HEADER})
set(KLANGOR_RATE_ROWS "")
foreach(line IN LISTS klangor_rate_lines)
    string(REPLACE "," ";" fields "${line}")
    list(LENGTH fields count)
    if(NOT count EQUAL 8)
        message(FATAL_ERROR "${KLANGOR_RATE_CSV}: a row of ${count} fields: ${line}")
    endif()
    list(GET fields 0 processor)
    list(GET fields 1 mhz)
    list(GET fields 2 clocks)
    list(GET fields 6 pitch)
    list(GET fields 7 recommended)
    klangor_pad(name "${processor}, ${mhz} MHz" 15)
    klangor_pad(clocks "${clocks}" 6 RIGHT)
    set(row "${name}${clocks}")
    foreach(index 3 4 5)
        list(GET fields ${index} pct)
        klangor_share_text(share "${pct}")
        klangor_pad(share "${share}" 9 RIGHT)
        string(APPEND row "${share}")
    endforeach()
    if(KLANGOR_RATE_ROWS STREQUAL "")
        set(KLANGOR_RATE_PC_PITCH ${pitch})
        set(KLANGOR_RATE_PC_RECOMMENDED ${recommended})
    endif()
    klangor_pad(pitch "${pitch} Hz" 11 RIGHT)
    klangor_pad(recommended "${recommended} Hz" 12 RIGHT)
    string(APPEND row "${pitch}${recommended}")
    if(KLANGOR_RATE_ROWS STREQUAL "")
        set(KLANGOR_RATE_ROWS "${row}")
    else()
        string(APPEND KLANGOR_RATE_ROWS "\n${row}")
    endif()
endforeach()

string(REPLACE "\n" "\n  " KLANGOR_RATE_TABLE_TXT "  ${KLANGOR_RATE_HEADER}\n${KLANGOR_RATE_ROWS}")
set(KLANGOR_RATE_TABLE_MAN "${KLANGOR_RATE_HEADER}\n${KLANGOR_RATE_ROWS}")
