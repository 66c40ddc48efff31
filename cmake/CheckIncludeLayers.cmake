cmake_minimum_required(VERSION 3.25)
# Fails when a file of src/ includes a header of a folder its own folder may not use.
# The table below is the whole of what is allowed: a new dependency between folders
# is added here on purpose, in the change that needs it, never silently.
#   FOLDER:ALLOWED,ALLOWED,...   (a folder may always include its own headers)
set(layers
  "bignum:"
  "shell:"
  "library:shell"
  "render:animation,bignum,codegen,compiler,engine,library,model,persistence,shell"
  "animation:bignum,codegen,shell"
  # model and persistence depend on each other: the gradient reads and writes its own
  # parameter text, and the document's parameter sections fill the model's objects.
  # persistence reads the exact corners of imported Fractint entries with the numbers.
  "persistence:animation,bignum,compiler,library,model,shell"
  # compiler and codegen depend on each other: the optimizer folds constants by running
  # the code generator's templates, and the generator reads the expression tree.
  "compiler:animation,bignum,codegen,library,shell"
  "codegen:bignum,compiler,shell"
  "model:animation,bignum,codegen,compiler,library,persistence,shell"
  "engine:animation,bignum,codegen,compiler,model,shell"
  "app:animation,bignum,codegen,compiler,engine,library,model,persistence,render,shell"
)

foreach(row IN LISTS layers)
  string(REPLACE ":" ";" parts "${row}")
  list(GET parts 0 folder)
  list(LENGTH parts count)
  set(allowed_${folder} "${folder}")
  if(count GREATER 1)
    list(GET parts 1 others)
    string(REPLACE "," ";" others "${others}")
    list(APPEND allowed_${folder} ${others})
  endif()
  set(known_${folder} TRUE)
endforeach()

set(failures "")
file(GLOB folders LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*)
foreach(folder IN LISTS folders)
  if(NOT IS_DIRECTORY ${SOURCE_DIR}/src/${folder})
    continue()
  endif()
  if(NOT known_${folder})
    string(APPEND failures "\n  src/${folder} is not in the table of cmake/CheckIncludeLayers.cmake")
    continue()
  endif()
  file(GLOB_RECURSE files ${SOURCE_DIR}/src/${folder}/*)
  foreach(file IN LISTS files)
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      if(line MATCHES "\"([A-Za-z0-9_]+)/[^\"]*\"")
        set(target ${CMAKE_MATCH_1})
        if(NOT target IN_LIST allowed_${folder})
          file(RELATIVE_PATH name ${SOURCE_DIR} ${file})
          string(APPEND failures "\n  ${name}: ${line} (src/${folder} may include ${allowed_${folder}})")
        endif()
      else()
        file(RELATIVE_PATH name ${SOURCE_DIR} ${file})
        string(APPEND failures "\n  ${name}: ${line} (includes are rooted at src/)")
      endif()
    endforeach()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "Includes across folders that the layering table does not allow:${failures}")
endif()
message(STATUS "every include of src/ follows the layering table")
