# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) on the staging tree, after the
# install rules (with CPACK_STRIP_FILES) and before the .deb is made:
# finishes the programs' stripping, compresses the man pages and adds
# /usr/share/doc/pagefix (the README, docs/, copyright and changelog), as
# Debian's policy asks.

set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(src "${CPACK_PAGEFIX_SOURCE_DIR}")
set(doc "${root}/share/doc/${CPACK_DEBIAN_PACKAGE_NAME}")

function(compress file)  # gzip -9n: best compression, no name or time stamp
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip ${file} failed")
  endif()
endfunction()

# The compiler's notes that strip keeps, removed as dh_strip does.
file(GLOB programs "${root}/bin/*")
foreach(program IN LISTS programs)
  execute_process(COMMAND "${CPACK_PAGEFIX_STRIP}" --remove-section=.comment
                          --remove-section=.note "${program}"
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()

file(GLOB_RECURSE man_pages "${root}/share/man/*")
list(FILTER man_pages EXCLUDE REGEX "\\.gz$")
foreach(page IN LISTS man_pages)
  compress("${page}")
endforeach()

file(MAKE_DIRECTORY "${doc}")
file(CHMOD "${root}/share/doc" "${doc}" DIRECTORY_PERMISSIONS
     OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(COPY "${src}/README.md" "${src}/packaging/copyright" DESTINATION "${doc}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The documents the README links to, beside it as in the source tree.
file(GLOB documents "${src}/docs/*.md")
file(COPY ${documents} DESTINATION "${doc}/docs"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(CHMOD "${doc}/docs" DIRECTORY_PERMISSIONS
     OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(GLOB_RECURSE texts "${doc}/*.md")
foreach(text IN LISTS texts)
  file(SIZE "${text}" text_size)
  if(text_size GREATER 4096)  # what dh_compress does
    compress("${text}")
  endif()
endforeach()

# The changelog's date: SOURCE_DATE_EPOCH when set, else the time of the
# last commit, else now; so a given commit gives the same changelog.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  execute_process(COMMAND git -C "${src}" log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT epoch MATCHES "^[0-9]+$")
  string(TIMESTAMP epoch "%s" UTC)
endif()
execute_process(COMMAND date -u -R -d "@${epoch}"
                OUTPUT_VARIABLE PAGEFIX_DEB_DATE OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
set(PAGEFIX_VERSION "${CPACK_PACKAGE_VERSION}")
set(PAGEFIX_DEB_MAINTAINER "${CPACK_DEBIAN_PACKAGE_MAINTAINER}")
configure_file("${src}/packaging/changelog.in" "${doc}/changelog" @ONLY)
file(CHMOD "${doc}/changelog" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
compress("${doc}/changelog")
