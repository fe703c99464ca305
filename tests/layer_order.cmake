# Fails when a product folder includes a header from a folder above it.
# Run by CTest as `cmake -DSOURCE_DIR=<checkout> -P layer_order.cmake`.
#
# The floors, bottom up: base/; net/, catalogue/ and desktop/; download/; install/;
# gamepage/; app/. ui/ stands beside them: it builds on base/ alone and serves the
# windows of download/ and above. A folder includes from itself and from the
# folders listed for it, nothing else; a folder beside another on the same
# floor is not below it.
cmake_minimum_required(VERSION 3.25)

set(allowed_base base)
set(allowed_net base net)
set(allowed_catalogue base catalogue)
set(allowed_desktop base desktop)
set(allowed_download base net catalogue desktop download ui)
set(allowed_install base net catalogue desktop download install ui)
set(allowed_gamepage base net catalogue desktop download install gamepage ui)
set(allowed_app base net catalogue desktop download install gamepage app ui)
set(allowed_ui base ui)
set(folders base net catalogue desktop download install gamepage app ui)

if(NOT SOURCE_DIR)
    message(FATAL_ERROR "layer_order.cmake needs -DSOURCE_DIR=<checkout>")
endif()

set(faults "")
set(files_read 0)
foreach(folder IN LISTS folders)
    file(GLOB_RECURSE sources LIST_DIRECTORIES false
        "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp")
    foreach(source IN LISTS sources)
        math(EXPR files_read "${files_read} + 1")
        file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
        foreach(line IN LISTS includes)
            string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"/]+)/.*" "\\1" target "${line}")
            if(NOT target IN_LIST allowed_${folder})
                file(RELATIVE_PATH shown "${SOURCE_DIR}" "${source}")
                string(STRIP "${line}" line)
                list(JOIN allowed_${folder} "/, " below)
                string(APPEND faults "  ${shown}: ${line} (${folder}/ includes only ${below}/)\n")
            endif()
        endforeach()
    endforeach()
endforeach()

if(files_read EQUAL 0)
    message(FATAL_ERROR "No sources found under ${SOURCE_DIR}")
endif()
if(faults)
    message(FATAL_ERROR "Includes that go up or across the layer order:\n${faults}")
endif()
message(STATUS "Layer order holds in ${files_read} files")
