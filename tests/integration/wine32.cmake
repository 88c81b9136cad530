# The 32-bit suite: the i686 build, the one that ships, under 32-bit wine (scripts/test.sh runs it
# with its own prefix after the win64 suite; the test preset win32 names the loader). Emulated, so
# only what the 64-bit suite cannot show for this build: the service's start, datagram, status and
# end, and the deepest request stack at this program's own reserve; the sender of an update order; an upload through WinHTTP
# (tests/unit/storage); the plug-in's round trip; the x86 package with its 32-bit settings helper;
# the hostile requests against the local port, the client-edition file sender among them.
# A large material goes out as on a client edition (reads and sends): 32-bit wine's TransmitFile
# runs out of memory after some 37 calls in a large-address-aware process (STATUS_NO_MEMORY), so
# the server editions' path is shown by the 64-bit suite's sender test alone.
set(integration_dir ${CMAKE_CURRENT_SOURCE_DIR}/integration)
set(native_bin ${CMAKE_SOURCE_DIR}/build/dev/bin)
add_test(NAME wine_service
         COMMAND bash ${integration_dir}/wine_service.sh
                 $<TARGET_FILE:halden-client-service> ${native_bin}/devserver ${native_bin}/haldenctl)
set_tests_properties(wine_service PROPERTIES LABELS integration RESOURCE_LOCK "port25506;port10101" TIMEOUT 300)
# The sender of an update order looked up in the 32-bit program's view of the UDP table.
add_executable(udpSender ${CMAKE_SOURCE_DIR}/tests/support/udpSender.cpp)
target_link_libraries(udpSender PRIVATE halden_base)
add_test(NAME wine_sender
         COMMAND bash ${integration_dir}/wine_sender.sh $<TARGET_FILE:halden-client-service>
                 $<TARGET_FILE:pelmora> $<TARGET_FILE:udpSender> ${native_bin}/udpSender)
set_tests_properties(wine_sender PROPERTIES LABELS integration RESOURCE_LOCK "port25506;port10101;registry_zarvo"
                     TIMEOUT 300)
halden_test(test_senderCheck SOURCES ${CMAKE_SOURCE_DIR}/tests/unit/monitor/senderCheck_test.cpp LIBS halden_core
            LABELS unit)
target_compile_definitions(test_senderCheck PRIVATE SENDER_NAME="$<TARGET_FILE_NAME:udpSender>")
add_dependencies(test_senderCheck udpSender)
if(EXISTS ${CMAKE_SOURCE_DIR}/tools/voicecheck-host/CMakeLists.txt)
  add_test(NAME wine_plugin
           COMMAND bash ${integration_dir}/wine_plugin.sh $<TARGET_FILE:voicecheck-host> $<TARGET_FILE:VoiceCheckPlugin>)
  set_tests_properties(wine_plugin PROPERTIES LABELS integration TIMEOUT 120)
endif()
# The x86 package, the product, installed, upgraded and removed by 32-bit msiexec, its settings
# helper run for SETTINGS=, the 32-bit service run by the service manager, and its own install.
add_test(NAME wine_msi
         COMMAND bash ${integration_dir}/wine_msi.sh $<TARGET_FILE_DIR:halden-client-service>
                 ${native_bin}/devserver ${native_bin}/haldenctl x86)
set_tests_properties(wine_msi PROPERTIES LABELS integration RESOURCE_LOCK "port25506;port10101;port25507;service_peer" TIMEOUT 600)
# halden-peer.exe (32-bit) serving a verified copy, and its own install.
add_test(NAME wine_peer COMMAND bash ${integration_dir}/wine_peer.sh $<TARGET_FILE:halden-peer>)
set_tests_properties(wine_peer PROPERTIES LABELS integration RESOURCE_LOCK service_peer TIMEOUT 300)
# The 32-bit agent registering, starting and stopping the 32-bit halden-peer service.
add_test(NAME wine_lanService
         COMMAND bash ${integration_dir}/wine_lanService.sh $<TARGET_FILE:halden-client-service> $<TARGET_FILE:halden-peer>)
set_tests_properties(wine_lanService PROPERTIES LABELS integration RESOURCE_LOCK "service_peer;port25506;port10101"
                     TIMEOUT 300)
# Hostile requests to the 32-bit agent's local port: slow readers of two-range answers and the
# rest while the client is served. Memory counts the emulator too (its translated code grows with
# each new path the program takes: some 16 MiB in the first rows), so the limit is 48 MiB here.
add_test(NAME wine_hostile
         COMMAND bash ${integration_dir}/hostile.sh $<TARGET_FILE:halden-client-service> ${native_bin}/hostileClient wine)
set_tests_properties(wine_hostile PROPERTIES LABELS integration RESOURCE_LOCK "port25506;port10101" TIMEOUT 300
                     ENVIRONMENT "HOSTILE_GROWTH_KIB=49152")
# A 200 MiB material, whole and in a range, through the client editions' reads and sends.
add_test(NAME wine_largeFile COMMAND bash ${integration_dir}/wine_largeFile.sh $<TARGET_FILE:halden-client-service>)
set_tests_properties(wine_largeFile PROPERTIES LABELS integration RESOURCE_LOCK "port25506;port10101" TIMEOUT 300)
