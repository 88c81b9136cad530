# cmake -DFILE=x.dll -DTEXT=... -P checkVersionText.cmake: fails unless the file holds TEXT as
# UTF-16LE, as a version resource stores it.
file(READ "${FILE}" bytes HEX)
string(HEX "${TEXT}" hex)
string(REGEX REPLACE "(..)" "\\100" wide "${hex}")
string(FIND "${bytes}" "${wide}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${FILE}: version resource without \"${TEXT}\"")
endif()
