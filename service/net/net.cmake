# The HTTP request layer: the OS client (libcurl on Linux, WinHTTP on Windows) and the business
# request functions on top of it.
target_sources(halden_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/../os/httpClient_${OS_SUFFIX}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/httpClient.cpp)
if(WIN32)
  target_link_libraries(halden_core PUBLIC winhttp)
else()
  target_link_libraries(halden_core PUBLIC CURL::libcurl)
endif()
