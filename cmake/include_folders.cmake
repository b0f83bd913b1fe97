# Include folders. Every include is written from the repository root ("dsp/chamber.h"), but no
# target gets the root as include path: each source folder is offered by an interface target
# qor_headers_<name> whose include directory, in the build tree, holds a single link named
# after that folder (include/dsp/dsp -> <root>/dsp). A library links its own folder's target
# publicly, so it and its users see its headers and those of the libraries it links, and an
# include of any other folder does not compile.
function(qor_include_folder name folder)
  set(dir "${PROJECT_BINARY_DIR}/include/${name}")
  get_filename_component(parent "${dir}/${folder}" DIRECTORY)
  file(MAKE_DIRECTORY "${parent}")
  if(NOT IS_SYMLINK "${dir}/${folder}")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${folder}" "${dir}/${folder}" SYMBOLIC)
  endif()
  add_library(qor_headers_${name} INTERFACE)
  target_include_directories(qor_headers_${name} INTERFACE "${dir}")
endfunction()

qor_include_folder(framework framework)
qor_include_folder(portable circuit/portable)
qor_include_folder(mna circuit/mna)
qor_include_folder(riesic circuit/riesic)
qor_include_folder(dsp dsp)
qor_include_folder(plugin plugin)
qor_include_folder(editor editor)
qor_include_folder(module module)
qor_include_folder(loader loader)
qor_include_folder(clap_host tools/host)
qor_include_folder(render tools/render)
qor_include_folder(vst3_host tools/vst3host)
qor_include_folder(editor_preview tools/editor-preview)
qor_include_folder(tests tests)
qor_include_folder(bench bench)

# Tests and benchmarks may include every folder.
add_library(qor_headers_all INTERFACE)
target_link_libraries(qor_headers_all INTERFACE
  qor_headers_framework qor_headers_portable qor_headers_mna qor_headers_riesic qor_headers_dsp qor_headers_plugin
  qor_headers_editor qor_headers_module qor_headers_loader qor_headers_clap_host qor_headers_render
  qor_headers_vst3_host qor_headers_editor_preview qor_headers_tests qor_headers_bench)
