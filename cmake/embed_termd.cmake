# The terminal page's files, stored gzip-compressed under "termd/static/...". The client
# script is the emulator's vendored builds and our own client joined into one bundle.
# Included by embed.cmake: appends to `body`, `table` and `i`.
set(termd_src ${ROOT}/embed/termd)
set(termd_work ${OUT}.termd)
file(MAKE_DIRECTORY ${termd_work})

set(bundle ${termd_work}/gotty-bundle.js)
file(WRITE ${bundle} "")
foreach(part vendor/xterm.js vendor/addon-fit.js client.js)
  file(READ ${termd_src}/${part} text)
  file(APPEND ${bundle} "${text}\n")
endforeach()

set(termd_files
  "static/index.html|${termd_src}/index.html"
  "static/css/index.css|${termd_src}/css/index.css"
  "static/css/xterm.css|${termd_src}/vendor/xterm.css"
  "static/css/xterm_customize.css|${termd_src}/css/xterm_customize.css"
  "static/favicon.png|${termd_src}/favicon.png"
  "static/js/gotty-bundle.js|${bundle}")
foreach(entry ${termd_files})
  string(REPLACE "|" ";" pair "${entry}")
  list(GET pair 0 logical)
  list(GET pair 1 source)
  string(REPLACE "/" "_" flat "${logical}")
  set(gz ${termd_work}/${flat}.gz)
  file(ARCHIVE_CREATE OUTPUT ${gz} PATHS ${source} FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
  file(READ ${gz} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(APPEND body "const unsigned char f${i}[] = {${hex}0};\n")
  string(APPEND table "  {\"termd/${logical}\", std::string_view(reinterpret_cast<const char*>(f${i}), ${size}), true},\n")
  math(EXPR i "${i} + 1")
endforeach()
