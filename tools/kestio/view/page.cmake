# kestio view's page, put together in the build tree (share/kestio/view, where the tool finds it
# when it runs from there) and installed into the prefix's share/kestio/view. Its scripts come
# from npm at the versions and checksums of package-lock.json (npm ci refuses any other), with
# the packages' install scripts not run; nothing is fetched when the page is served.
set(KEST_VIEW_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/kestio/view)
set(KEST_VIEW_NPM ${CMAKE_CURRENT_BINARY_DIR}/view-npm)
set(KEST_VIEW_PAGE ${CMAKE_CURRENT_BINARY_DIR}/share/kestio/view)
set(KEST_VIEW_MODULES ${KEST_VIEW_NPM}/node_modules)
add_custom_command(
  OUTPUT ${KEST_VIEW_MODULES}/.package-lock.json
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KEST_VIEW_NPM}
  COMMAND ${CMAKE_COMMAND} -E copy ${KEST_VIEW_SOURCE}/package.json
          ${KEST_VIEW_SOURCE}/package-lock.json ${KEST_VIEW_NPM}/
  COMMAND ${KEST_NPM} ci --prefix ${KEST_VIEW_NPM} --ignore-scripts --no-audit --no-fund
          --loglevel=error
  DEPENDS ${KEST_VIEW_SOURCE}/package.json ${KEST_VIEW_SOURCE}/package-lock.json
  COMMENT "npm ci: NiiVue and uPlot for kestio view's page"
  VERBATIM)
set(KEST_VIEW_OWN index.html view.js view.css)
set(KEST_VIEW_FILES)
foreach(file ${KEST_VIEW_OWN})
  list(APPEND KEST_VIEW_FILES ${KEST_VIEW_PAGE}/${file})
endforeach()
list(APPEND KEST_VIEW_FILES ${KEST_VIEW_PAGE}/niivue.js ${KEST_VIEW_PAGE}/uPlot.esm.js
     ${KEST_VIEW_PAGE}/uPlot.min.css ${KEST_VIEW_PAGE}/LICENSE.uPlot)
list(TRANSFORM KEST_VIEW_OWN PREPEND ${KEST_VIEW_SOURCE}/ OUTPUT_VARIABLE KEST_VIEW_OWN_SOURCES)
get_filename_component(KEST_NODE_DIR ${KEST_NPM} DIRECTORY)
find_program(KEST_NODE node HINTS ${KEST_NODE_DIR} REQUIRED)
add_custom_command(
  OUTPUT ${KEST_VIEW_FILES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KEST_VIEW_PAGE}
  COMMAND ${CMAKE_COMMAND} -E copy ${KEST_VIEW_OWN_SOURCES} ${KEST_VIEW_PAGE}/
  COMMAND ${KEST_NODE} ${KEST_VIEW_SOURCE}/unpack-niivue.mjs
          ${KEST_VIEW_MODULES}/@niivue/niivue/build/index.min.js ${KEST_VIEW_PAGE}/niivue.js
  COMMAND ${CMAKE_COMMAND} -E copy ${KEST_VIEW_MODULES}/uplot/dist/uPlot.esm.js
          ${KEST_VIEW_MODULES}/uplot/dist/uPlot.min.css ${KEST_VIEW_PAGE}/
  COMMAND ${CMAKE_COMMAND} -E copy ${KEST_VIEW_MODULES}/uplot/LICENSE ${KEST_VIEW_PAGE}/LICENSE.uPlot
  DEPENDS ${KEST_VIEW_MODULES}/.package-lock.json ${KEST_VIEW_OWN_SOURCES}
          ${KEST_VIEW_SOURCE}/unpack-niivue.mjs
  COMMENT "kestio view's page"
  VERBATIM)
add_custom_target(kestio_view_page ALL DEPENDS ${KEST_VIEW_FILES})
target_compile_definitions(kestio_view PRIVATE KESTIO_VIEW_BUILD_DIR="${KEST_VIEW_PAGE}")
install(FILES ${KEST_VIEW_FILES} DESTINATION ${CMAKE_INSTALL_DATADIR}/kestio/view)
