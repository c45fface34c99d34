# Front-end assets that come from npm packages (installed by scripts/setup).
set(modules "${SOURCE_DIR}/node_modules")
if(EXISTS "${modules}/@fortawesome/fontawesome-free/css/all.min.css")
  file(COPY "${modules}/@fortawesome/fontawesome-free/css/all.min.css" DESTINATION "${TARGET_DIR}/vendor/fontawesome/css")
  file(COPY "${modules}/@fortawesome/fontawesome-free/webfonts/" DESTINATION "${TARGET_DIR}/vendor/fontawesome/webfonts")
endif()
if(EXISTS "${modules}/chart.js/dist/chart.umd.min.js")
  file(COPY "${modules}/chart.js/dist/chart.umd.min.js" DESTINATION "${TARGET_DIR}/vendor")
endif()
