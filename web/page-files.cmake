# Writes page-files.js for the page's service worker: the files it keeps
# (FILES, separated by commas, in PAGE_DIR) and PAGE_VERSION, a hash of
# their contents, which names the cache a build's files are kept in, so
# that a new build replaces an old one whole. Run by the build with
# cmake -DPAGE_DIR=... -DFILES=... -P page-files.cmake.
string(REPLACE "," ";" files "${FILES}")
set(hashes "")
set(names "'./'")
foreach(file ${files})
    file(SHA256 ${PAGE_DIR}/${file} hash)
    string(APPEND hashes "${file} ${hash}\n")
    string(APPEND names ", '${file}'")
endforeach()
string(SHA256 version "${hashes}")
string(SUBSTRING ${version} 0 16 version)
set(text "// Made by the build: the page's files, which its service worker keeps, and\n")
string(APPEND text "// a hash of their contents that names the cache they are kept in.\n")
string(APPEND text "const PAGE_FILES = [${names}];\nconst PAGE_VERSION = '${version}';\n")
# Written only when changed, so that nothing after it rebuilds for nothing.
set(out ${PAGE_DIR}/page-files.js)
if(EXISTS ${out})
    file(READ ${out} old)
endif()
if(NOT old STREQUAL text)
    file(WRITE ${out} "${text}")
endif()
