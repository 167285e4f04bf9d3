# Fails unless the export table of the audio library holds exactly the sixteen entry points, under
# the names a program looks them up by: on 32-bit Windows stdcall-decorated ("_AdrOpenSound@12"),
# on 64-bit Windows plain ("AdrOpenSound"). The names are written out here, not derived from the
# build's own table, so that a wrong byte count there is caught.
#
#   cmake -DOBJDUMP=<objdump> -DLIBRARY=<audiere.dll> -DDECORATED=ON|OFF -P ExportTable.cmake
cmake_minimum_required(VERSION 3.25)
set(decorated
    _AdrGetVersion@0 _AdrGetSupportedFileFormats@0 _AdrGetSupportedAudioDevices@0 _AdrGetSampleSize@4
    _AdrOpenDevice@8 _AdrOpenSampleSource@8 _AdrOpenSampleSourceFromFile@8 _AdrCreateTone@8
    _AdrCreateSquareWave@8 _AdrCreateWhiteNoise@0 _AdrCreatePinkNoise@0 _AdrOpenSound@12
    _AdrCreateSampleBuffer@20 _AdrCreateSampleBufferFromSource@4 _AdrOpenSoundEffect@12
    _AdrCreateMemoryFile@8)
if(DECORATED)
  set(expected ${decorated})
else()
  set(expected "")
  foreach(name ${decorated})
    string(REGEX REPLACE "^_([A-Za-z]+)@[0-9]+$" "\\1" name ${name})
    list(APPEND expected ${name})
  endforeach()
endif()

execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${LIBRARY} failed: ${status}")
endif()
# The export directory names the library and lists each name once, under "[Ordinal/Name Pointer] Table".
if(NOT dump MATCHES "\nName[ \t]+[0-9a-f]+ audiere\\.dll\n")
  message(FATAL_ERROR "the export directory of ${LIBRARY} does not name audiere.dll")
endif()
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" at)
if(at LESS 0)
  message(FATAL_ERROR "${LIBRARY} has no table of exported names")
endif()
string(SUBSTRING "${dump}" ${at} -1 table)
string(REPLACE ";" "," table "${table}")
string(REPLACE "\n" ";" lines "${table}")
list(POP_FRONT lines) # the table's title
set(exported "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^\t\\[ *[0-9]+\\] (.+)$")
    break() # the end of the table
  endif()
  list(APPEND exported "${CMAKE_MATCH_1}")
endforeach()

list(SORT expected)
list(SORT exported)
if(NOT exported STREQUAL expected)
  set(extra ${exported})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  if(exported)
    list(REMOVE_ITEM missing ${exported})
  endif()
  message(FATAL_ERROR "the export table of ${LIBRARY} is not the sixteen entry points:\n"
                      "  not exported: ${missing}\n  exported besides: ${extra}")
endif()
list(LENGTH exported count)
message(STATUS "${LIBRARY} exports exactly the ${count} entry points: ${exported}")
