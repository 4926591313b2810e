# qznn_folder_library(NAME DEPS...): the library of one src/ folder, from every .cpp in it.
# A folder with no sources yet is an interface library, so dependents link either way.
function(qznn_folder_library name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
  qznn_folder_layers(${name} ${ARGN})
endfunction()

# qznn_folder_layers(NAME DEPS...): records which src/ folders the folder of qznn_NAME may include
# from: its own and every folder its libraries link, directly or not (QZNN_LAYERS_<folder>).
function(qznn_folder_layers name)
  string(REGEX REPLACE "^qznn_" "" folder ${name})
  set(allowed ${folder})
  foreach(dep ${ARGN})
    if(dep MATCHES "^qznn_(.+)$")
      get_property(more GLOBAL PROPERTY QZNN_LAYERS_${CMAKE_MATCH_1})
      list(APPEND allowed ${CMAKE_MATCH_1} ${more})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set_property(GLOBAL PROPERTY QZNN_LAYERS_${folder} ${allowed})
  set_property(GLOBAL APPEND PROPERTY QZNN_FOLDERS ${folder})
endfunction()

# qznn_forbid_layers(FOLDER FORBIDDEN...): stops the configuration when FOLDER links any of them.
function(qznn_forbid_layers folder)
  get_property(allowed GLOBAL PROPERTY QZNN_LAYERS_${folder})
  foreach(f ${ARGN})
    if(f IN_LIST allowed)
      message(FATAL_ERROR "src/${folder} links src/${f} (it may link only: ${allowed})")
    endif()
  endforeach()
endfunction()

# Writes the recorded layers for the layering test (cmake/CheckLayers.cmake), which checks every
# quoted #include of src/ against them when the tests run.
function(qznn_write_layers file)
  get_property(folders GLOBAL PROPERTY QZNN_FOLDERS)
  set(text "set(folders ${folders})\n")
  foreach(folder ${folders})
    get_property(allowed GLOBAL PROPERTY QZNN_LAYERS_${folder})
    string(APPEND text "set(layers_${folder} ${allowed})\n")
  endforeach()
  file(WRITE ${file} "${text}")
endfunction()
