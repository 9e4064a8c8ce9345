# The src/ folders as modules, in layer order: a module may use only modules listed before it.
# docs/architecture.md says what each holds and which hooks src/app installs.
set(ZANU_MODULES
  base platform net core
  audit skills
  hub gateway history relay mitm panes terminal launch agent workspace lifecycle provisioning queue
  messaging runtime app)

# What each module uses directly (what those use comes along). Every entry must stand
# earlier in ZANU_MODULES; includes outside this closure fail the configure step.
set(ZANU_DEPS_base)
set(ZANU_DEPS_platform base)
set(ZANU_DEPS_net base)
set(ZANU_DEPS_core platform net)
set(ZANU_DEPS_audit core)
set(ZANU_DEPS_skills core)
set(ZANU_DEPS_hub core)
set(ZANU_DEPS_gateway core)
set(ZANU_DEPS_history gateway)
set(ZANU_DEPS_relay history hub)
set(ZANU_DEPS_mitm relay audit)
set(ZANU_DEPS_panes core gateway)
set(ZANU_DEPS_terminal panes)
set(ZANU_DEPS_launch panes gateway mitm skills)
set(ZANU_DEPS_agent core launch hub history)
set(ZANU_DEPS_workspace hub agent audit)
set(ZANU_DEPS_lifecycle launch agent mitm panes terminal workspace)
set(ZANU_DEPS_provisioning lifecycle audit)
set(ZANU_DEPS_queue panes workspace)
set(ZANU_DEPS_messaging queue lifecycle history)
set(ZANU_DEPS_runtime queue workspace)
set(ZANU_DEPS_app hub history relay terminal workspace lifecycle queue messaging runtime)
list(APPEND ZANU_DEPS_app provisioning)
list(APPEND ZANU_DEPS_app audit)
list(APPEND ZANU_DEPS_app skills)

# Third-party libraries per module: PUBLIC where they appear in the module's headers.
set(ZANU_LIBS_base
  PUBLIC Threads::Threads nlohmann_json::nlohmann_json fmt::fmt
  PRIVATE OpenSSL::Crypto)
set(ZANU_LIBS_net
  PUBLIC CURL::libcurl
  PRIVATE Boost::headers OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB PkgConfig::ZSTD)
# Callers still borrow SQLite connections through DB::withConn, so SQLiteCpp is public for now.
# RE2 for the screen patterns of pane status.
set(ZANU_LIBS_panes PRIVATE PkgConfig::RE2)
# RE2 for the built-in agent's DSML markup; yaml-cpp for the employee templates.
set(ZANU_LIBS_agent PRIVATE PkgConfig::RE2 yaml-cpp)
# zlib to read a workspace repository's objects.
set(ZANU_LIBS_workspace PRIVATE ZLIB::ZLIB)
# RE2 for the audit detection rules and custom rule patterns.
set(ZANU_LIBS_audit PRIVATE PkgConfig::RE2)
# zlib and zstd to read compressed model replies.
set(ZANU_LIBS_relay PRIVATE ZLIB::ZLIB PkgConfig::ZSTD)
# OpenSSL for the interception proxy's TLS on both sides, its keys and certificates.
set(ZANU_LIBS_mitm PRIVATE OpenSSL::SSL OpenSSL::Crypto)
# OpenSSL's AES for the WeChat media encryption.
set(ZANU_LIBS_messaging PRIVATE OpenSSL::Crypto)
# libzip packs and unpacks skill packages.
set(ZANU_LIBS_skills PRIVATE PkgConfig::LIBZIP PkgConfig::RE2 OpenSSL::Crypto)
set(ZANU_LIBS_core
  PUBLIC SQLiteCpp
  PRIVATE PkgConfig::HIREDIS)

# The transitive closure of a module's dependencies, into out_var.
function(zanu_module_closure module out_var)
  set(seen)
  set(todo ${ZANU_DEPS_${module}})
  while(todo)
    list(POP_FRONT todo m)
    if(m IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${m})
    list(APPEND todo ${ZANU_DEPS_${m}})
  endwhile()
  set(${out_var} ${seen} PARENT_SCOPE)
endfunction()

# Refuses a dependency on a later module and an include of a module outside the closure.
function(zanu_check_layers source_root)
  set(index 0)
  foreach(m ${ZANU_MODULES})
    set(pos_${m} ${index})
    math(EXPR index "${index} + 1")
  endforeach()
  foreach(m ${ZANU_MODULES})
    foreach(dep ${ZANU_DEPS_${m}})
      if(NOT DEFINED pos_${dep})
        message(FATAL_ERROR "cmake/modules.cmake: module ${m} uses ${dep}, which is not a module")
      endif()
      if(NOT pos_${dep} LESS pos_${m})
        message(FATAL_ERROR "cmake/modules.cmake: module ${m} uses ${dep}, but ${dep} stands above "
                            "${m} (an upward or circular dependency)")
      endif()
    endforeach()
  endforeach()
  foreach(m ${ZANU_MODULES})
    zanu_module_closure(${m} allowed)
    file(GLOB_RECURSE files ${source_root}/src/${m}/*.cpp ${source_root}/src/${m}/*.h)
    foreach(f ${files})
      file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_]+/")
      foreach(line ${lines})
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"(([a-z_]+)/[^\"]*)\".*" "\\1;\\2" parts "${line}")
        list(GET parts 0 header)
        list(GET parts 1 target)
        if(target STREQUAL m OR NOT DEFINED pos_${target} OR target IN_LIST allowed)
          continue()
        endif()
        file(RELATIVE_PATH rel ${source_root} ${f})
        if(pos_${target} LESS pos_${m})
          set(why "add ${target} to ZANU_DEPS_${m} in cmake/modules.cmake")
        else()
          set(why "${target} stands above ${m}; reach it through a hook that src/app installs")
        endif()
        message(FATAL_ERROR "${rel} includes \"${header}\": module ${m} may not use module ${target} (${why})")
      endforeach()
    endforeach()
  endforeach()
endfunction()
