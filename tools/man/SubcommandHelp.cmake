# Writes a help2man include file whose COMMANDS section holds the --help of each subcommand of a
# program, as roff that keeps its lines:
#   cmake -DPROGRAM=mvdb -DNAME=mvdb -DSUBCOMMANDS="create;add" -DOUTPUT=file.h2m -P SubcommandHelp.cmake
set(text "[COMMANDS]\n")
foreach(sub ${SUBCOMMANDS})
  execute_process(COMMAND ${PROGRAM} ${sub} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${sub} --help failed (${status})")
  endif()
  # roff: a backslash is \e, a minus is \-, a line may not start with a control character.
  string(REPLACE "\\" "\\e" help "${help}")
  string(REPLACE "-" "\\-" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(APPEND text ".SS \"${NAME} ${sub}\"\n.nf\n${help}.fi\n")
endforeach()
file(WRITE ${OUTPUT} "${text}")
