# Eigen 3.4 from the system (libeigen3-dev) when it is there, otherwise from the cmeel-eigen
# wheel that the Python build installs as a build requirement, so that `pip install .` needs
# nothing from the system package manager.
find_package(Eigen3 3.4 QUIET NO_MODULE)
if(NOT Eigen3_FOUND)
  find_package(Python COMPONENTS Interpreter QUIET)
  if(Python_Interpreter_FOUND)
    execute_process(
      COMMAND ${Python_EXECUTABLE} -c
              "import os, sys; sys.stdout.write(';'.join(os.path.join(p, 'cmeel.prefix') for p in sys.path if os.path.isdir(os.path.join(p, 'cmeel.prefix'))))"
      OUTPUT_VARIABLE _tarn_cmeel_prefixes ERROR_QUIET)
    list(APPEND CMAKE_PREFIX_PATH ${_tarn_cmeel_prefixes})
  endif()
  find_package(Eigen3 3.4 REQUIRED NO_MODULE)
endif()
message(STATUS "Eigen3 ${Eigen3_VERSION} from ${Eigen3_DIR}")
