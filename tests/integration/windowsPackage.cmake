# The service's PE headers: the 64-bit one of this build and the 32-bit one, the product, which
# cannot run here.
if(WIN32 AND CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  add_test(NAME pe_header
           COMMAND ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:halden-client-service> -DMACHINE=amd64
                   -DSTACK_RESERVE=${HALDEN_STACK_RESERVE} -P ${PROJECT_SOURCE_DIR}/cmake/checkPeHeader.cmake)
  add_test(NAME pe_header_x86
           COMMAND ${CMAKE_COMMAND} -DFILE=${CMAKE_SOURCE_DIR}/build/win32/bin/halden-client-service.exe -DMACHINE=i386
                   -DSTACK_RESERVE=${HALDEN_STACK_RESERVE} -P ${PROJECT_SOURCE_DIR}/cmake/checkPeHeader.cmake)
  set_tests_properties(pe_header pe_header_x86 PROPERTIES LABELS integration)
endif()

# The Windows packages: the x64 one through wine's installer and service manager, the x86 one
# (the product, which cannot run here) checked as a file, both signed; and the plug-in's round trip
# under wine.
if(HALDEN_WINE_TESTS)
  set(integration_dir ${CMAKE_CURRENT_SOURCE_DIR}/integration)
  set(native_bin ${CMAKE_SOURCE_DIR}/build/dev/bin)
  add_test(NAME wine_msi
           COMMAND bash ${integration_dir}/wine_msi.sh $<TARGET_FILE_DIR:halden-client-service>
                   ${native_bin}/devserver ${native_bin}/haldenctl)
  set_tests_properties(wine_msi PROPERTIES LABELS integration RESOURCE_LOCK "port25506;port10101;port25507;service_peer" TIMEOUT 600)
  add_test(NAME msi_x86
           COMMAND bash ${integration_dir}/msi_x86.sh ${CMAKE_SOURCE_DIR}/build/win32/bin
                   $<TARGET_FILE_DIR:halden-client-service>)
  set_tests_properties(msi_x86 PROPERTIES LABELS integration TIMEOUT 120)
  # Signing: both builds' programs and both packages (make package SIGN_PFX=...).
  add_test(NAME package_sign COMMAND bash ${integration_dir}/package_sign.sh)
  set_tests_properties(package_sign PROPERTIES LABELS integration TIMEOUT 300)
  if(EXISTS ${CMAKE_SOURCE_DIR}/tools/voicecheck-host/CMakeLists.txt)
    add_test(NAME wine_plugin
             COMMAND bash ${integration_dir}/wine_plugin.sh $<TARGET_FILE:voicecheck-host>
                     $<TARGET_FILE:VoiceCheckPlugin>)
    set_tests_properties(wine_plugin PROPERTIES LABELS integration TIMEOUT 120)
  endif()
endif()
