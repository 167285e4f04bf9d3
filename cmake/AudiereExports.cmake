# The audio library's sixteen entry points, as the one list in audio/AudiereApi.h gives them, and
# the export files that name them: a linker version script on Linux, a module-definition (.def)
# file on Windows.
#
# On 32-bit Windows the entry points are stdcall, and their exported names carry the decoration of
# that convention: a leading underscore and the bytes of their arguments ("_AdrOpenSound@12").
# mingw's own symbols lack the underscore ("AdrOpenSound@12"), so each export is an alias of that
# symbol; a name whose byte count is wrong names no symbol, and the link fails.
set(ADR_API_HEADER ${PROJECT_SOURCE_DIR}/audio/AudiereApi.h)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ADR_API_HEADER})
file(READ ${ADR_API_HEADER} adr_api_text)
string(REGEX MATCHALL "\n +X\\(Adr[A-Za-z0-9]+," adr_entries "${adr_api_text}")
set(ADR_ENTRY_POINTS "")
foreach(entry ${adr_entries})
  string(REGEX REPLACE "^\n +X\\((Adr[A-Za-z0-9]+),$" "\\1" name "${entry}")
  list(APPEND ADR_ENTRY_POINTS ${name})
endforeach()

# NAME:BYTES, in the header's order.
set(ADR_ARGUMENT_BYTES
  AdrGetVersion:0 AdrGetSupportedFileFormats:0 AdrGetSupportedAudioDevices:0 AdrGetSampleSize:4
  AdrOpenDevice:8 AdrOpenSampleSource:8 AdrOpenSampleSourceFromFile:8 AdrCreateTone:8
  AdrCreateSquareWave:8 AdrCreateWhiteNoise:0 AdrCreatePinkNoise:0 AdrOpenSound:12
  AdrCreateSampleBuffer:20 AdrCreateSampleBufferFromSource:4 AdrOpenSoundEffect:12
  AdrCreateMemoryFile:8)
set(adr_names_with_bytes "")
foreach(entry ${ADR_ARGUMENT_BYTES})
  string(REGEX REPLACE ":.*" "" name ${entry})
  list(APPEND adr_names_with_bytes ${name})
endforeach()
if(NOT adr_names_with_bytes STREQUAL ADR_ENTRY_POINTS)
  message(FATAL_ERROR "the entry points of ${ADR_API_HEADER} (${ADR_ENTRY_POINTS}) are not those of "
                      "ADR_ARGUMENT_BYTES in ${CMAKE_CURRENT_LIST_FILE}")
endif()

# adr_export_file(FILE OMITTED): writes the export file of a library that exports every entry point
# but OMITTED ("" for none).
function(adr_export_file file omitted)
  set(text "")
  if(WIN32)
    string(APPEND text "EXPORTS\n")
    foreach(entry ${ADR_ARGUMENT_BYTES})
      string(REPLACE ":" ";" entry ${entry})
      list(GET entry 0 name)
      list(GET entry 1 bytes)
      if(NOT name STREQUAL omitted)
        if(CMAKE_SIZEOF_VOID_P EQUAL 4)
          string(APPEND text "    _${name}@${bytes} = ${name}@${bytes}\n")
        else()
          string(APPEND text "    ${name}\n")
        endif()
      endif()
    endforeach()
  else()
    string(APPEND text "{\n  global:\n")
    foreach(name ${ADR_ENTRY_POINTS})
      if(NOT name STREQUAL omitted)
        string(APPEND text "    ${name};\n")
      endif()
    endforeach()
    string(APPEND text "  local: *;\n};\n")
  endif()
  file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
endfunction()

# adr_export_only(TARGET FILE): links TARGET so that it exports exactly what FILE names.
function(adr_export_only target file)
  if(WIN32)
    # A .def file listed among the sources is the module definition of the DLL; with it, nothing
    # else is exported (no automatic export of every symbol).
    target_sources(${target} PRIVATE ${file})
  else()
    target_link_options(${target} PRIVATE -Wl,--version-script=${file})
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${file})
endfunction()
