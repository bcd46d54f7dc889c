# Windows: the programs sit beside the module, as a host's would, so that Wine finds it.
set_target_properties(twdl_bmp module_tests c_header_check PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
