# Classroom file upload: the scan, the upload workers and the object-storage client.
target_sources(halden_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/object.cpp
  ${CMAKE_CURRENT_LIST_DIR}/comm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/multipart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pacer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upload.cpp)
target_sources(halden_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../aliyunlog/aliyunUpload.cpp)
